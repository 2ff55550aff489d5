import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, heldBackend } from "../fake-backend";

type View = typeof import("../../src/view");
let view: View;
let held: ReturnType<typeof heldBackend>;
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  held = heldBackend();
  (await import("../../src/commands/backend")).resetBackend(held.backend);
  view = await import("../../src/view");
});

const patches = () => held.started.filter((p) => p.command === "patch_view_state").map((p) => p.args.patch);

describe("the view state", () => {
  it("sends one patch 400 ms after the last change", async () => {
    view.setView("quorvella.sidebar", false);
    await vi.advanceTimersByTimeAsync(300);
    view.setView("quorvella.showCursors", false);
    await vi.advanceTimersByTimeAsync(399);
    expect(patches()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(patches()).toEqual([{ "quorvella.sidebar": false, "quorvella.showCursors": false }]);
    expect(view.getView("quorvella.sidebar", true)).toBe(false);
  });

  it("sends a failed key again with the next change of another key, unless it changed meanwhile", async () => {
    view.setView("a", 1);
    view.setView("b", 1);
    const first = view.flushView();
    await flush();
    view.setView("b", 2);
    held.started[0]!.reject("io: disk");
    await expect(first).rejects.toBe("io: disk");
    view.setView("c", 1);
    void view.flushView();
    await flush();
    expect(patches()[1]).toEqual({ a: 1, b: 2, c: 1 });
  });

  it("keeps an oversized value in memory only, logged once, so the other keys are saved", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const big = "é".repeat(2048); // 4096 bytes of UTF-8, 4098 with its quotes
    view.setView("quorvella.viewer.panel", big);
    view.setView("quorvella.viewer.panel", big + "!");
    view.setView("k".repeat(201), 1);
    view.setView("é".repeat(100), 1); // 200 bytes: fits
    view.setView("quorvella.sidebar", false);
    void view.flushView().catch(() => {});
    await flush();
    expect(patches()).toEqual([{ ["é".repeat(100)]: 1, "quorvella.sidebar": false }]);
    expect(view.getView("quorvella.viewer.panel", "")).toBe(big + "!");
    expect(warn).toHaveBeenCalledTimes(2);
    held.started[0]!.reject("io: disk");
    await flush();
    view.setView("x", "x".repeat(4094)); // 4096 with its quotes: fits
    void view.flushView().catch(() => {});
    await flush();
    expect(Object.keys(patches()[1]!)).toEqual(["é".repeat(100), "quorvella.sidebar", "x"]);
    warn.mockRestore();
  });

  it("copies older storage once, after a load, and flushes at once", async () => {
    const storage = new Map([["quorvella.sidebar", "false"], ["quorvella.tabs.p", "{bad"], ["other", "1"], ["quorvella.chat.p", '"c1"']]);
    const local = { length: storage.size, key: (i: number) => [...storage.keys()][i] ?? null, getItem: (k: string) => storage.get(k) ?? null } as Storage;
    const done = view.loadView(local);
    await flush();
    held.started[0]!.resolve({ "quorvella.chat.p": "c2" });
    await flush();
    expect(patches()).toEqual([{ "quorvella.sidebar": false, "quorvella.tabs.p": "{bad", "memory.migrated": true }]);
    held.started[1]!.resolve(null);
    await expect(done).resolves.toBe(true);
    expect(view.getView("quorvella.chat.p", null)).toBe("c2");
  });

  it("starts with defaults and copies nothing when get_view_state takes longer than 1.5 s", async () => {
    const local = { length: 1, key: () => "quorvella.sidebar", getItem: () => "false" } as unknown as Storage;
    const done = view.loadView(local);
    await vi.advanceTimersByTimeAsync(1500);
    await expect(done).resolves.toBe(false);
    held.started[0]!.resolve({ "quorvella.sidebar": true, "memory.migrated": true });
    await flush();
    expect(view.getView("quorvella.sidebar", "default")).toBe("default");
    expect(patches()).toEqual([]);
  });

  it("does not copy again once migrated", async () => {
    const local = { length: 1, key: () => "quorvella.sidebar", getItem: () => "false" } as unknown as Storage;
    const done = view.loadView(local);
    await flush();
    held.started[0]!.resolve({ "memory.migrated": true });
    await expect(done).resolves.toBe(true);
    expect(patches()).toEqual([]);
  });
});
