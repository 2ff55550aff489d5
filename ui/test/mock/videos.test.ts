import { describe, expect, it } from "vitest";
import { MockCore } from "../../src/mock";
import { commandEntry } from "../../src/commands/contract";
import { misfit } from "../shape";

const OWN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const SHARED = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8";

async function film() {
  const core = new MockCore();
  core.holdRuns = true;
  const seen: Record<string, unknown>[] = [];
  core.listen((e) => seen.push(e as Record<string, unknown>));
  const call = async (command: string, args: Record<string, unknown>) => {
    const answer = await core.invoke(command, args);
    const shape = commandEntry(command)?.result;
    if (shape !== undefined) expect(misfit(answer, shape), command).toBe("");
    return answer as any;
  };
  const scenes = await call("list_scenes", { projectId: OWN });
  const scene = scenes.find((s: any) => s.kind === "scene").id as string;
  const list = await call("scene_videos", { projectId: OWN, sceneId: scene, likedOnly: null });
  const v = list.find((vr: any) => vr.video?.liked).video;
  return { core, call, scene, list, v, seen };
}

describe("the mock's videos", () => {
  it("lists the scene's video runs newest press first, with the liked filter and counts", async () => {
    const { call, scene, list } = await film();
    expect(list.map((vr: any) => vr.run.status)).toEqual(["done", "done", "failed"]);
    expect(list[0].run.batch_id).toBe(list[1].run.batch_id);
    expect(await call("scene_videos", { projectId: OWN, sceneId: scene, likedOnly: true })).toHaveLength(1);
    expect(await call("video_counts", { projectId: OWN })).toEqual({ [scene]: 2 });
    const draft = await call("get_video_draft", { projectId: OWN });
    expect(draft).toMatchObject({ revision: 0, settings: { model_id: "kling-4", aspect: "16:9", count: 1, resolution: null, video: { start: null, end: null, duration: 5, sound: true } } });
  });

  it("joins marks that overlap or touch, once over the widened range, clamped to the frames", async () => {
    const { call, v } = await film();
    expect(v.marks.map((m: any) => [m.in_frame, m.out_frame])).toEqual([[30, 120]]);
    let out = await call("mark_set", { projectId: OWN, videoId: v.id, a: 200, b: 150 });
    out = await call("mark_set", { projectId: OWN, videoId: v.id, a: 250, b: 9999 });
    expect(out.marks.map((m: any) => [m.in_frame, m.out_frame])).toEqual([[30, 120], [150, 200], [250, 299]]);
    // 121 touches the first; the widened range reaches 150, which it does not join.
    out = await call("mark_set", { projectId: OWN, videoId: v.id, a: 121, b: 140 });
    expect(out.marks.map((m: any) => [m.in_frame, m.out_frame])).toEqual([[30, 140], [150, 200], [250, 299]]);
    const notes = await call("video_notes", { projectId: OWN, videoId: v.id });
    expect(new Set(notes.map((n: any) => n.mark_id))).toEqual(new Set([out.marks[0].id]));
    out = await call("mark_remove", { projectId: OWN, markId: out.marks[0].id });
    const after = await call("video_notes", { projectId: OWN, videoId: v.id });
    expect(after.map((n: any) => [n.mark_id, n.frame])).toEqual([[null, 30], [null, 30]]);
    expect(out.liked).toBe(true);
    out = await call("set_video_liked", { projectId: OWN, videoId: v.id, liked: false });
    expect(out).toMatchObject({ liked: false, liked_at: null, marks: [] });
    out = await call("mark_whole", { projectId: OWN, videoId: v.id });
    expect(out.marks.map((m: any) => [m.in_frame, m.out_frame])).toEqual([[0, 299]]);
    await expect(call("mark_remove", { projectId: OWN, markId: "mark_gone" })).rejects.toBe("That mark is gone");
  });

  it("restores a snapshot, and a restore deletes notes written since unless the page sends them", async () => {
    const { call, v } = await film();
    const snap = await call("video_snapshot", { projectId: OWN, videoId: v.id });
    await call("mark_set", { projectId: OWN, videoId: v.id, a: 200, b: 220 });
    await call("video_note_add", { projectId: OWN, videoId: v.id, markId: null, frame: 210, parentId: null, text: "  Later  " });
    let out = await call("video_restore", { projectId: OWN, snapshot: snap });
    expect(out.marks).toHaveLength(1);
    expect((await call("video_notes", { projectId: OWN, videoId: v.id })).map((n: any) => n.text)).not.toContain("Later");
    await expect(call("video_restore", { projectId: OWN, snapshot: { ...snap, marks: [{ ...snap.marks[0], video_id: "vid_other" }] } })).rejects.toBe("That undo belongs to another video");
    out = await call("get_video", { projectId: OWN, videoId: v.id });
    expect(out.note_count).toBe(1);
  });

  it("keeps the note rules", async () => {
    const { call, v } = await film();
    const [ben, reply] = await call("video_notes", { projectId: OWN, videoId: v.id });
    await expect(call("video_note_edit", { projectId: OWN, noteId: ben.id, text: "mine now" })).rejects.toBe("Only Ben Ortiz can change this note");
    await expect(call("video_note_add", { projectId: OWN, videoId: v.id, markId: null, frame: 0, parentId: null, text: "   " })).rejects.toBe("The note is empty");
    expect(await call("video_note_done", { projectId: OWN, noteId: ben.id, done: true })).toMatchObject({ id: ben.id });
    const r2 = await call("video_note_add", { projectId: OWN, videoId: v.id, markId: null, frame: 0, parentId: ben.id, text: "Yes" });
    expect([r2.mark_id, r2.frame]).toEqual([ben.mark_id, ben.frame]);
    expect(await call("video_note_delete", { projectId: OWN, videoId: v.id, noteId: ben.id })).toBeNull();
    await expect(call("video_note_edit", { projectId: OWN, noteId: reply.id, text: "x" })).rejects.toBe("That note is gone");
  });

  it("saves a frame once, clamped, and refuses viewers", async () => {
    const { call, v, scene } = await film();
    const a = await call("save_frame", { projectId: OWN, videoId: v.id, frame: 5000 });
    const b = await call("save_frame", { projectId: OWN, videoId: v.id, frame: 299 });
    expect([a.existed, b.existed, b.run_id, a.scene_id]).toEqual([false, true, a.run_id, scene]);
    const shared = await film();
    const sc = (await shared.call("list_scenes", { projectId: SHARED })).find((s: any) => s.kind === "scene").id;
    const sv = (await shared.call("scene_videos", { projectId: SHARED, sceneId: sc, likedOnly: false }))[0].video;
    await expect(shared.call("mark_set", { projectId: SHARED, videoId: sv.id, a: 0, b: 1 })).rejects.toBe("You can view this film");
    expect(await shared.call("video_note_add", { projectId: SHARED, videoId: sv.id, markId: null, frame: 3, parentId: null, text: "From a viewer" })).toMatchObject({ frame: 3 });
  });

  it("starts the draft's clips once per intent and empties its pictures", async () => {
    const { call, core, scene, seen } = await film();
    const runs = await call("list_runs", { projectId: OWN, limit: null });
    const image = runs.flatMap((r: any) => r.images).find((i: any) => i.scene_id === scene);
    const made = await call("make_video_start", { projectId: OWN, imageId: image.id });
    expect([made.home_id, made.replaced, made.draft.settings.video.start.source]).toEqual([scene, null, "img:" + image.id]);
    await call("set_video_draft", { projectId: OWN, settings: { ...made.draft.settings, prompt: "Waves", count: 2 } });
    const ids = await call("generate_videos", { projectId: OWN, sceneId: scene, intentId: "i-1", acceptPrice: null });
    expect(ids).toHaveLength(2);
    expect(await call("generate_videos", { projectId: OWN, sceneId: scene, intentId: "i-1", acceptPrice: null })).toEqual(ids);
    const draft = await call("get_video_draft", { projectId: OWN });
    expect(draft.settings).toMatchObject({ prompt: "Waves", references: [], video: { start: null, end: null } });
    for (let i = 0; i < 4; i++) core.stepRuns();
    await new Promise((ok) => setTimeout(ok, 0));
    expect(seen.some((e) => e.type === "video_run_changed")).toBe(true);
    expect(await call("video_counts", { projectId: OWN })).toEqual({ [scene]: 4 });
    await call("set_video_draft", { projectId: OWN, settings: { ...draft.settings, model_id: "vidu-q4" } });
    await expect(call("generate_videos", { projectId: OWN, sceneId: scene, intentId: "i-2", acceptPrice: null })).rejects.toBe("Add a Start or a reference");
  });
});
