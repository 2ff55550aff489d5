import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gapDetector, QueryCache, ScenePages, openNotes, notesKey, type AppEvent } from "../../src/cache";
import { flush } from "../fake-backend";

// An event source the test drives.
function source() {
  let handler: ((e: unknown) => void) | undefined;
  return {
    listen: async (h: (e: unknown) => void) => ((handler = h), () => (handler = undefined)),
    send: (e: AppEvent) => handler!(e),
  };
}

let events: ReturnType<typeof source>;
let cache: QueryCache;
beforeEach(() => {
  vi.useFakeTimers();
  events = source();
  cache = new QueryCache(events.listen);
});
afterEach(() => vi.useRealTimers());

function counted<T>(value: () => T) {
  const fetch = vi.fn(async () => value());
  return fetch;
}

describe("the gap detector", () => {
  it("sees 1, 2, a resync with seq 4, then 4", () => {
    const seen: AppEvent[] = [];
    const h = gapDetector((e) => seen.push(e));
    for (const seq of [1, 2, 4]) h({ type: "notice", seq });
    h({ type: "resync", seq: 9 });
    h({ type: "notice" });
    expect(seen.map((e) => `${e.type}:${e.seq ?? "-"}`)).toEqual(["notice:1", "notice:2", "resync:4", "notice:4", "resync:9", "notice:-"]);
  });

  it("reloads every loaded key once, 100 ms after a gap", async () => {
    const a = counted(() => 1);
    const b = counted(() => 2);
    cache.subscribe(["project_cards"], a, () => {});
    cache.subscribe(["scenes", "f"], b, () => {});
    await flush();
    for (const seq of [1, 2, 4, 7]) events.send({ type: "notice", seq });
    await vi.advanceTimersByTimeAsync(99);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 1]);
    await vi.advanceTimersByTimeAsync(1);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([2, 2]);
    await vi.advanceTimersByTimeAsync(1000);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([2, 2]);
  });
});

describe("the reload table", () => {
  it("coalesces ten run_changed within 100 ms into one fetch of each runs key, 120 ms after the first", async () => {
    const runs = counted(() => []);
    const other = counted(() => []);
    cache.subscribe(["runs", "f"], runs, () => {});
    cache.subscribe(["runs", "g"], other, () => {});
    await flush();
    for (let i = 0; i < 10; i++) {
      events.send({ type: "run_changed", project_id: "f", run_id: "r" });
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(runs).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(20);
    expect(runs).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(500);
    expect(runs).toHaveBeenCalledTimes(2);
    expect(other).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ type: "brief_drafting", project_id: "f", state: "drafting" }, 0],
    [{ type: "brief_drafting", project_id: "f", state: "done" }, 1],
    [{ type: "project_context_changed", project_id: "f" }, 1],
    [{ type: "project_context_changed", project_id: "g" }, 0],
    [{ type: "notice", project_id: "f" }, 0],
  ])("%j reloads the Brief %d times", async (event, times) => {
    const brief = counted(() => "text");
    cache.subscribe(["brief", "f"], brief, () => {});
    await flush();
    events.send(event);
    await vi.advanceTimersByTimeAsync(0);
    expect(brief).toHaveBeenCalledTimes(1 + times);
  });

  it("counts settings changes for the keys that carry the counter", async () => {
    const watcher = vi.fn();
    cache.watchSettings(watcher);
    cache.subscribe(["project_cards"], counted(() => 1), () => {});
    await flush();
    events.send({ type: "settings_changed" });
    expect([cache.settingsCount, watcher.mock.calls.length]).toEqual([1, 1]);
  });
});

describe("entries", () => {
  it("drops a fetch that started before a local write and answered after it", async () => {
    let answer!: (v: string) => void;
    const shown: unknown[] = [];
    cache.subscribe(["brief", "f"], () => new Promise<string>((r) => (answer = r)), (s) => shown.push(s.data));
    cache.set(["brief", "f"], "written");
    answer("stale");
    await flush();
    expect(cache.peek(["brief", "f"])).toBe("written");
    expect(shown).toEqual(["written"]);
  });

  it("retries a first load after 1, 2, 4, 8, 15, 15 s until it loads", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let fails = 6;
    const fetch = vi.fn(async () => {
      if (fails-- > 0) throw "io: gone";
      return "ok";
    });
    cache.subscribe(["files", "f"], fetch, () => {});
    await flush();
    const at: number[] = [];
    for (const step of [1000, 2000, 4000, 8000, 15000, 15000]) {
      await vi.advanceTimersByTimeAsync(step - 1);
      at.push(fetch.mock.calls.length);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(at).toEqual([1, 2, 3, 4, 5, 6]);
    expect(fetch).toHaveBeenCalledTimes(7);
    expect(cache.peek(["files", "f"])).toBe("ok");
    expect(warn).toHaveBeenCalledWith("Couldn't load files; keeping what's shown.");
    warn.mockRestore();
  });

  it("keeps a loaded value when a reload fails, and stops retrying once nobody watches", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let ok = true;
    const fetch = vi.fn(async () => {
      if (!ok) throw "io: gone";
      return "v1";
    });
    cache.subscribe(["files", "f"], fetch, () => {});
    await flush();
    ok = false;
    cache.reload(["files", "f"]);
    await flush();
    expect(cache.peek(["files", "f"])).toBe("v1");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetch).toHaveBeenCalledTimes(2);

    const never = vi.fn(async () => Promise.reject("io: gone"));
    const stop = cache.subscribe(["assets", "f"], never, () => {});
    await flush();
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(never).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it("notifies nobody for an equal value and runs a reload asked during a fetch once after it", async () => {
    let answer!: (v: unknown) => void;
    const fetch = vi.fn(() => new Promise((r) => (answer = r)));
    const cb = vi.fn();
    cache.subscribe(["scenes", "f"], fetch, cb);
    answer({ a: 1 });
    await flush();
    cache.reload(["scenes", "f"]);
    cache.reload(["scenes", "f"]);
    expect(fetch).toHaveBeenCalledTimes(2);
    answer({ a: 1 });
    await flush();
    expect(fetch).toHaveBeenCalledTimes(3);
    answer({ a: 1 });
    await flush();
    expect(cb).toHaveBeenCalledTimes(1);
  });

  it("evicts an entry 60 s after its last subscriber leaves, unless someone comes back", async () => {
    const fetch = counted(() => 1);
    const stop = cache.subscribe(["assets", "f"], fetch, () => {});
    await flush();
    stop();
    await vi.advanceTimersByTimeAsync(59_000);
    expect(cache.peek(["assets", "f"])).toBe(1);
    const again = cache.subscribe(["assets", "f"], fetch, () => {});
    again();
    await vi.advanceTimersByTimeAsync(59_999);
    expect(cache.peek(["assets", "f"])).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(cache.peek(["assets", "f"])).toBeUndefined();
  });

  it("patches a prefix at once and undoes it with a reload", async () => {
    const fetch = counted(() => [1]);
    cache.subscribe(["runs", "f"], fetch, () => {});
    cache.subscribe(["runs", "g"], counted(() => [9]), () => {});
    await flush();
    const undo = cache.patchPrefix<number[]>(["runs", "f"], (old) => [...old, 2]);
    expect([cache.peek(["runs", "f"]), cache.peek(["runs", "g"])]).toEqual([[1, 2], [9]]);
    undo();
    expect(cache.peek(["runs", "f"])).toEqual([1]);
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

describe("paged scene batches", () => {
  const runs = Array.from({ length: 250 }, (_, i) => ({ id: `run_${String(250 - i).padStart(3, "0")}`, created_at: `t${250 - i}` }));
  // The core: newest first, before/since as an open or closed window, at most `limit`.
  function page(p: { before?: { id: string } | null; since?: { id: string } | null; limit?: number | null }) {
    let list = runs;
    if (p.before) list = list.filter((r) => r.id < p.before!.id);
    if (p.since) list = list.filter((r) => r.id >= p.since!.id);
    return p.limit ? list.slice(0, p.limit) : list;
  }

  it("shows 100, then 200 and 250 runs; every page but the last a closed window", () => {
    const pages = new ScenePages("f", "s-250", false);
    const read = () => Array.from({ length: pages.count }, (_, n) => page(pages.page(n)));
    let loaded = read();
    expect(ScenePages.join(loaded)).toHaveLength(100);
    expect(pages.hasMore(loaded.at(-1))).toBe(true);
    expect(pages.loadMore(loaded.at(-1), pages.cursors)).toBe(true);
    loaded = read();
    expect(ScenePages.join(loaded)).toHaveLength(200);
    expect(pages.page(0)).toEqual({ before: null, since: { created_at: "t151", id: "run_151" }, limit: null });
    expect(pages.key(1)).toEqual(["scene_runs", "f", "s-250", false, "run_151"]);
    const seen = pages.cursors;
    expect(pages.loadMore(loaded.at(-1), seen)).toBe(true);
    // A list that changed meanwhile adds nothing.
    expect(pages.loadMore(loaded.at(-1), seen)).toBe(false);
    loaded = read();
    expect(ScenePages.join(loaded)).toHaveLength(250);
    expect(pages.hasMore(loaded.at(-1))).toBe(false);
    expect(pages.loadMore(loaded.at(-1), pages.cursors)).toBe(false);
    // New runs do not move the closed windows.
    runs.unshift({ id: "run_251", created_at: "t251" });
    expect(page(pages.page(1))).toHaveLength(100);
    expect(ScenePages.join([[runs[0]!], [runs[0]!, runs[1]!]])).toHaveLength(2);
  });
});

describe("open notes per picture", () => {
  it("counts notes with a picture and no done time", () => {
    expect(notesKey("f", ["a", "b"])).toEqual(["image_notes", "f", "a,b"]);
    const counts = openNotes([{ image_id: "a" }, { image_id: "a", done_at: null }, { image_id: "a", done_at: "t" }, { image_id: null }, { image_id: "b" }]);
    expect([...counts]).toEqual([["a", 2], ["b", 1]]);
  });
});
