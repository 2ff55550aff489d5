import { describe, expect, it } from "vitest";
import { frameAt, frameCount, frameTime } from "../../src/video/frames";
import { MarkUndo, restoring, UNDO_DEPTH, type Snapshot, type VideoNote } from "../../src/video/undo";

describe("frames as the core counts them", () => {
  it.each([
    [10_000, 30, 1, 300],
    [10_000, 30000, 1001, 300],
    [10_010, 30000, 1001, 300],
    [10_011, 30000, 1001, 301],
    [1, 24, 1, 1],
    [0, 24, 1, 1],
    [5_000, 0, 0, 1],
    [5_000, 25, 0, 125],
  ])("%i ms at %i/%i has %i frames", (duration_ms, fps_num, fps_den, n) => expect(frameCount({ duration_ms, fps_num, fps_den })).toBe(n));

  it("shows frame n at the middle of its span and finds it again", () => {
    const v = { duration_ms: 10_000, fps_num: 30000, fps_den: 1001 };
    expect(frameTime(v, 0)).toBeCloseTo(0.5 * 1001 / 30000, 9);
    for (const n of [0, 1, 150, 299]) expect(frameAt(v, frameTime(v, n))).toBe(n);
    expect(frameAt(v, 99)).toBe(299);
    expect(frameTime({ duration_ms: 5000, fps_num: 0, fps_den: 0 }, 3)).toBe(0);
  });
});

const note = (id: string, more: Partial<VideoNote> = {}): VideoNote => ({
  id, video_id: "v", mark_id: null, frame: 0, parent_id: null, text: id, author: "Ada Park", author_id: "usr_ada",
  mine: true, photo_url: null, done_at: null, created_at: "", updated_at: "", ...more,
});
const mark = (id: string, a: number, b: number) => ({ id, video_id: "v", in_frame: a, out_frame: b, author: "Ada", author_id: null, created_at: "" });

describe("restoring a snapshot", () => {
  it("keeps notes written since, a note on a mark the undo removes staying at its first frame", () => {
    const then: Snapshot = { video_id: "v", liked: false, marks: [], notes: [note("old")] };
    const now: Snapshot = { video_id: "v", liked: true, marks: [mark("m1", 40, 90)], notes: [note("old", { text: "edited" }), note("ben", { mine: false, author: "Ben Ortiz", mark_id: "m1", frame: 60 }), note("reply", { parent_id: "ben", mark_id: "m1", frame: 60 })] };
    const sent = restoring(then, now);
    expect(sent.liked).toBe(false);
    expect(sent.marks).toEqual([]);
    expect(sent.notes.map((n) => [n.id, n.text, n.mark_id, n.frame])).toEqual([["old", "old", null, 0], ["ben", "ben", null, 40], ["reply", "reply", null, 40]]);
  });
});

describe("the undo stacks", () => {
  const port = () => {
    let n = 0;
    const restored: Snapshot[] = [];
    let fail = false;
    return {
      restored,
      failNext: () => (fail = true),
      snapshot: async (): Promise<Snapshot> => ({ video_id: "v", liked: true, marks: [mark("m" + n++, 0, 1)], notes: [] }),
      restore: async (s: Snapshot) => {
        if (fail) throw ((fail = false), new Error("That video was deleted"));
        restored.push(s);
      },
    };
  };

  it("201 changes keep the last 200 steps", async () => {
    const p = port();
    const u = new MarkUndo(p);
    for (let i = 0; i < 201; i++) await u.change(async () => null);
    expect(u.undo).toHaveLength(UNDO_DEPTH);
    expect(u.undo[0]!.marks[0]!.id).toBe("m1");
  });

  it("a failed restore puts the snapshot back; undo then redo goes both ways", async () => {
    const p = port();
    const u = new MarkUndo(p);
    await u.change(async () => null);
    p.failNext();
    await expect(u.step()).rejects.toThrow("That video was deleted");
    expect(u.undo).toHaveLength(1);
    expect(await u.step()).toBe(true);
    expect(p.restored[0]!.marks[0]!.id).toBe("m0");
    expect(u.redo).toHaveLength(1);
    expect(await u.step(false)).toBe(true);
    expect(u.undo).toHaveLength(1);
    expect(await u.step(false)).toBe(false);
    await u.change(async () => null);
    expect(u.redo).toHaveLength(0);
  });
});
