import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PATCH_AFTER, PendingPatch, type GenPatch } from "../../src/generate/pending";
import type { GenSettings } from "../../src/generate/settings";

const server: GenSettings = { prompt: "", model_id: "m", aspect: "1:1", count: 4, references: [], resolution: null };

describe("the pending patch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends one patch 400 ms after the last change, and choices at once", async () => {
    const sent: GenPatch[] = [];
    const p = new PendingPatch(async (patch) => void sent.push(patch), () => {});
    p.change({ prompt: "a" });
    vi.advanceTimersByTime(PATCH_AFTER - 1);
    p.change({ prompt: "ab" });
    vi.advanceTimersByTime(PATCH_AFTER - 1);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([{ prompt: "ab" }]);
    p.change({ count: 2 }, true);
    await p.flush();
    expect(sent).toEqual([{ prompt: "ab" }, { count: 2 }]);
  });

  it("keeps what was typed after a patch went out when its answer arrives", async () => {
    let answer!: () => void;
    let state = server;
    const p = new PendingPatch(
      (patch) => new Promise<void>((ok) => (answer = () => ((state = { ...state, ...patch }), ok()))),
      () => {},
    );
    p.change({ prompt: "the red" });
    const flushed = p.flush();
    p.change({ prompt: "the red boat" });
    expect(p.over(state).prompt).toBe("the red boat");
    await vi.advanceTimersByTimeAsync(0);
    answer();
    await flushed;
    // The answer carries the older text; the newer typing stays on top of it.
    expect(state.prompt).toBe("the red");
    expect(p.over(state).prompt).toBe("the red boat");
    await vi.advanceTimersByTimeAsync(PATCH_AFTER);
    answer();
    await p.flush();
    expect(p.over(state).prompt).toBe("the red boat");
    expect(p.idle).toBe(true);
  });

  it("shows the server's state again after a failed patch", async () => {
    const failed = vi.fn();
    const p = new PendingPatch(() => Promise.reject("That film is gone"), () => {}, failed);
    p.change({ aspect: "16:9" }, true);
    await p.flush();
    expect(failed).toHaveBeenCalledWith("That film is gone");
    expect(p.over(server).aspect).toBe("1:1");
  });
});
