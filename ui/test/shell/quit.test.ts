import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, heldBackend } from "../fake-backend";
import { enterShell } from "../shell-script";

let held: ReturnType<typeof heldBackend>;
beforeEach(async () => {
  vi.resetModules();
  held = heldBackend();
  (await import("../../src/commands/backend")).resetBackend(held.backend);
});
afterEach(() => {
  delete window.quorvellaShell;
});

describe("quitting", () => {
  it.each([
    ["both saves work", true],
    ["the saves fail", false],
  ])("flushes the view state and every canvas, then answers flushed, when %s", async (_what, ok) => {
    const view = await import("../../src/view");
    const { flushForQuit, onQuitSave } = await import("../../src/shell/quit");
    view.setView("quorvella.sidebar", false);
    let canvasSaved: (() => void) | undefined;
    onQuitSave(() => new Promise<void>((done, no) => (canvasSaved = ok ? done : () => no(new Error("disk full")))));
    const quitting = flushForQuit();
    await flush();
    expect(held.names()).toEqual(["patch_view_state"]);
    const patch = held.started[0]!;
    if (ok) patch.resolve(null);
    else patch.reject("database: disk I/O error");
    await flush();
    expect(held.names()).toEqual(["patch_view_state"]);
    canvasSaved!();
    await flush();
    expect(held.names()).toEqual(["patch_view_state", "flushed"]);
    held.started[1]!.resolve(null);
    await quitting;
  });
});

describe("update notices", () => {
  it("the menu's check while an update runs starts nothing; false says no new version; a failure says so", async () => {
    const w = enterShell(async () => "null");
    (await import("../../src/commands/backend")).resetBackend(held.backend);
    const { startUpdateNotices, NOTHING_NEWER, UPDATE_FAILED, READY } = await import("../../src/shell/updates");
    const { useUi } = await import("../../src/ui");
    await startUpdateNotices();
    await flush();
    const state = held.started.find((p) => p.command === "update_state")!;
    state.resolve("1.4.0");
    await flush();
    expect(useUi.getState().toasts.current).toMatchObject({ text: READY, kind: "info", action: { label: "Restart" } });

    const asks = () => held.started.filter((p) => p.command === "update_now");
    w.__quorvellaDeliver([["check-updates", {}]]);
    await flush();
    w.__quorvellaDeliver([["check-updates", {}], ["check-updates", {}]]);
    useUi.getState().toasts.current!.action!.run();
    await flush();
    expect(asks()).toHaveLength(1);
    asks()[0]!.resolve(false);
    await flush();
    expect(useUi.getState().toasts.current?.text).toBe(NOTHING_NEWER);

    w.__quorvellaDeliver([["check-updates", {}]]);
    await flush();
    expect(asks()).toHaveLength(2);
    asks()[1]!.reject("http: connection refused");
    await flush();
    expect(useUi.getState().toasts.current).toMatchObject({ text: UPDATE_FAILED, kind: "error" });
  });
});
