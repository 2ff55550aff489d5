import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { useEvents, type AppEvent } from "../../src/cache";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("useEvents", () => {
  it("passes events on and calls onResync once, 100 ms after any number of resyncs", async () => {
    vi.useFakeTimers();
    let send!: (e: unknown) => void;
    const source = async (h: (e: unknown) => void) => ((send = h), () => {});
    const seen: string[] = [];
    const onResync = vi.fn();
    function Screen() {
      useEvents((e: AppEvent) => seen.push(`${e.type}:${e.seq}`), onResync, source);
      return null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Screen />));
    for (const seq of [1, 3, 5, 6, 9]) send({ type: "run_changed", seq });
    await vi.advanceTimersByTimeAsync(99);
    expect(onResync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onResync).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(["run_changed:1", "run_changed:3", "run_changed:5", "run_changed:6", "run_changed:9"]);
    act(() => root.unmount());
    vi.useRealTimers();
  });
});
