import { describe, expect, it } from "vitest";
import { MockCore, type MockEvent } from "../../src/mock";

const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
// The mock delivers its events on a timer.
const settle = () => new Promise((r) => setTimeout(r, 0));

async function canvas() {
  const core = new MockCore();
  const events: MockEvent[] = [];
  core.listen((e) => events.push(e));
  const scene = core.work.of(FILM).scenes.find((s) => s.kind === "scene")!.id as string;
  const picture = core.runs.find((r) => r.project_id === FILM)!.images[0].id as string;
  const doc = (await core.invoke("canvas_get", { projectId: FILM, sceneId: scene })) as { id: string };
  const apply = (ops: unknown[]) => core.invoke("canvas_apply", { projectId: FILM, canvasId: doc.id, ops, opId: null, base: null });
  await apply([
    { op: "create", node: { id: "strip", kind: "shots", parent_id: null, image_id: null, x: 0, y: 0, w: 600, h: 140, z: 1, name: null, folded: false, data: {} } },
    { op: "create", node: { id: "empty", kind: "shot", parent_id: "strip", image_id: null, x: 0, y: 0, w: 160, h: 90, z: 2, name: null, folded: false, data: {} } },
    { op: "create", node: { id: "framed", kind: "shot", parent_id: "strip", image_id: null, x: 170, y: 0, w: 160, h: 90, z: 3, name: null, folded: false, data: {} } },
    { op: "create", node: { id: "card", kind: "card", parent_id: "framed", image_id: picture, x: 0, y: 0, w: 160, h: 90, z: 4, name: null, folded: false, data: {} } },
    { op: "note_create", note: { id: "note_1", image_id: null, node_id: null, x: 5, y: 5, text: "Look", author: "Ada Park", created_at: "2026-01-01T00:00:00Z" } },
  ]);
  await settle();
  events.length = 0;
  return { core, events, canvasId: doc.id, picture };
}

describe("the mock's replies and approvals", () => {
  it("answers a reply, announcing the canvas and then the bell; refuses as the core does", async () => {
    const { core, events } = await canvas();
    const reply = (await core.invoke("note_reply", { projectId: FILM, noteId: "note_1", text: "  Agreed  " })) as { id: string; text: string; parent_id: string };
    expect([reply.text, reply.parent_id]).toEqual(["Agreed", "note_1"]);
    await settle();
    expect(events.map((e) => [e.type, e.canvas_id ?? null, e.op_id ?? null])).toEqual([["canvas_changed", null, null], ["notifications_changed", null, null]]);
    const cases: [string, Record<string, unknown>, string][] = [
      ["note_reply", { noteId: "note_1", text: "   " }, "A reply needs some words"],
      ["note_reply", { noteId: "note_1", text: "x".repeat(4001) }, "Notes are at most 4000 characters"],
      ["note_reply", { noteId: "note_gone", text: "Hi" }, "That note is gone"],
      ["note_reply", { noteId: reply.id, text: "Hi" }, "That note is gone"],
      ["note_reply_edit", { replyId: "note_1", text: "Hi" }, "That reply is gone"],
      ["note_reply_delete", { replyId: "note_gone" }, "That reply is gone"],
    ];
    for (const [command, args, sentence] of cases) {
      events.length = 0;
      await expect(core.invoke(command, { projectId: FILM, ...args }), command + " " + sentence).rejects.toBe(sentence);
      await settle();
      expect(events, sentence).toEqual([]);
    }
  });

  it("lets only the author change a reply, and full access delete someone else's", async () => {
    const { core } = await canvas();
    const reply = (await core.invoke("note_reply", { projectId: FILM, noteId: "note_1", text: "Mine" })) as { id: string };
    const row = core.work.canvas.notes(core.work.of(FILM)).find((n) => n.id === "note_1")!.replies.find((r: { id: string }) => r.id === reply.id);
    Object.assign(row, { mine: false, author: "Ben Ortiz" });
    const by = async (role: string, command: string, args: Record<string, unknown>) => {
      core.setRole(role, FILM);
      return core.invoke(command, { projectId: FILM, replyId: reply.id, ...args }).then(() => "ok", (e) => e);
    };
    expect(await by("owner", "note_reply_edit", { text: "Edit" })).toBe("Only Ben Ortiz can change this note");
    expect(await by("viewer", "note_reply_edit", { text: "Edit" })).toBe("You can view this film");
    expect(await by("editor", "note_reply_delete", {})).toBe("Only Ben Ortiz or someone with full access can delete this note");
    expect(await by("viewer", "note_reply_delete", {})).toBe("You can view this film");
    expect(await by("admin", "note_reply_delete", {})).toBe("ok");
  });

  it("approves a shot's frame, refuses one without a frame and without full access", async () => {
    const { core, events, canvasId, picture } = await canvas();
    await expect(core.invoke("approve_shot", { projectId: FILM, shotId: "empty", approve: true })).rejects.toBe("This shot has no frame yet");
    expect(await core.invoke("approve_shot", { projectId: FILM, shotId: "framed", approve: true })).toBeNull();
    const doc = (await core.invoke("canvas_get", { projectId: FILM, sceneId: core.work.of(FILM).scenes.find((s) => s.kind === "scene")!.id })) as { nodes: { id: string; approval: { image_id: string } | null }[] };
    expect(doc.nodes.find((n) => n.id === "framed")!.approval!.image_id).toBe(picture);
    await settle();
    expect(events.map((e) => e.type)).toEqual(["canvas_changed"]);
    core.setRole("editor", FILM);
    await expect(core.invoke("approve_shot", { projectId: FILM, shotId: "framed", approve: false })).rejects.toBe("Only people with full access can approve");
    void canvasId;
  });

  it("refuses a change from the cloud: change_refused with the ids, then the items back", async () => {
    const { core, events, canvasId } = await canvas();
    core.work.canvas.refuseChange(FILM, canvasId, [{ id: "strip", x: 40, y: 50 }], "That change was refused");
    await settle();
    expect(events.map((e) => [e.type, e.ids ?? null])).toEqual([["change_refused", ["strip"]], ["canvas_changed", null]]);
    const scene = core.work.of(FILM).scenes.find((s) => s.kind === "scene")!.id;
    const doc = (await core.invoke("canvas_get", { projectId: FILM, sceneId: scene })) as { nodes: { id: string; x: number; y: number }[] };
    const strip = doc.nodes.find((n) => n.id === "strip")!;
    expect([strip.x, strip.y]).toEqual([40, 50]);
  });
});

describe("the mock's unlike and restore_cards", () => {
  const item = (id: string, image: string | null, z: number, more: Record<string, unknown> = {}) => ({
    id, kind: "card", parent_id: null, image_id: image, x: 10 * z, y: 20 * z, w: 160, h: 90, z, name: null, folded: false, data: {}, ...more,
  });

  /** The picture on two canvases (twice on the scene's, out of z order), and another picture beside it. */
  async function placed() {
    const core = new MockCore();
    const events: MockEvent[] = [];
    core.listen((e) => events.push(e));
    const w = core.work.of(FILM);
    const scene = w.scenes.find((s) => s.kind === "scene")!.id as string;
    const [picture, other] = core.runs.find((r) => r.project_id === FILM)!.images.map((i: { id: string }) => i.id) as string[];
    const sceneCanvas = ((await core.invoke("canvas_get", { projectId: FILM, sceneId: scene })) as { id: string }).id;
    const filmCanvas = ((await core.invoke("canvas_get", { projectId: FILM, sceneId: null })) as { id: string }).id;
    const apply = (canvasId: string, nodes: unknown[]) =>
      core.invoke("canvas_apply", { projectId: FILM, canvasId, ops: nodes.map((node) => ({ op: "create", node })), opId: null, base: null });
    await apply(sceneCanvas, [item("g", null, 1, { kind: "group", w: 600, h: 300 }), item("late", picture!, 7), item("early", picture!, 3, { parent_id: "g" }), item("beside", other!, 5)]);
    await apply(filmCanvas, [item("far", picture!, 2, { data: { cover: true } })]);
    const nodes = async (canvas: string | null) =>
      ((await core.invoke("canvas_get", { projectId: FILM, sceneId: canvas === null ? null : scene })) as { nodes: { id: string }[] }).nodes.map((n) => n.id).sort();
    const revision = (id: string) => [...w.canvases.values()].find((c) => c.id === id)!.revision;
    await settle();
    events.length = 0;
    return { core, events, picture: picture!, other: other!, sceneCanvas, filmCanvas, nodes, revision };
  }

  it("takes an unliked picture's cards off every canvas and answers them in canvas, z and id order; liking takes none", async () => {
    const { core, events, picture, sceneCanvas, filmCanvas, nodes, revision } = await placed();
    // Putting a picture on a canvas liked it.
    expect(core.runs.flatMap((r) => r.images).find((i: { id: string }) => i.id === picture).liked).toBe(true);
    const answer = (await core.invoke("set_liked", { projectId: FILM, imageId: picture, liked: false })) as { image: { liked: boolean }; removed: Record<string, unknown>[] };
    expect(answer.image.liked).toBe(false);
    const onScene = ["early", "late"];
    const expected = sceneCanvas < filmCanvas ? [...onScene, "far"] : ["far", ...onScene];
    expect(answer.removed.map((n) => n.id)).toEqual(expected);
    // Full copies, as the canvas held them.
    expect(answer.removed.find((n) => n.id === "early")).toEqual({ ...item("early", picture, 3, { parent_id: "g" }), canvas_id: sceneCanvas, approval: null });
    expect(answer.removed.find((n) => n.id === "far")).toMatchObject({ canvas_id: filmCanvas, data: { cover: true } });
    expect([await nodes("scene"), await nodes(null)]).toEqual([["beside", "g"], []]);
    await settle();
    const canvases = [sceneCanvas, filmCanvas].sort();
    expect(events.map((e) => [e.type, e.canvas_id ?? null, e.revision ?? null])).toEqual([
      ["run_changed", null, null],
      ...canvases.map((c) => ["canvas_changed", c, revision(c)]),
      ["canvas_changed", null, null],
    ]);

    events.length = 0;
    const liked = (await core.invoke("set_liked", { projectId: FILM, imageId: picture, liked: true })) as { removed: unknown[] };
    expect(liked.removed).toEqual([]);
    await settle();
    expect(events.map((e) => [e.type, e.canvas_id ?? null])).toEqual([["run_changed", null], ["canvas_changed", null]]);
  });

  it("puts back under their own ids the cards of the picture whose parent is still there, liking it again", async () => {
    const cases: { name: string; before?: (c: Awaited<ReturnType<typeof placed>>) => Promise<unknown>; pick: (removed: Record<string, unknown>[], other: string) => Record<string, unknown>[]; back: [string[], string[]]; canvases: number }[] = [
      { name: "all of them", pick: (r) => r, back: [["beside", "early", "g", "late"], ["far"]], canvases: 2 },
      { name: "part of them", pick: (r) => r.filter((n) => n.id === "late"), back: [["beside", "g", "late"], []], canvases: 1 },
      { name: "a card of another picture", pick: (r, other) => r.map((n) => ({ ...n, image_id: other })), back: [["beside", "g"], []], canvases: 0 },
      {
        name: "a card whose group is gone",
        before: ({ core, sceneCanvas }) => core.invoke("canvas_apply", { projectId: FILM, canvasId: sceneCanvas, ops: [{ op: "delete", id: "g" }], opId: null, base: null }),
        pick: (r) => r,
        back: [["beside", "late"], ["far"]],
        canvases: 2,
      },
      { name: "none", pick: () => [], back: [["beside", "g"], []], canvases: 0 },
    ];
    for (const c of cases) {
      const at = await placed();
      const { core, events, picture, other, nodes } = at;
      const { removed } = (await core.invoke("set_liked", { projectId: FILM, imageId: picture, liked: false })) as { removed: Record<string, unknown>[] };
      await c.before?.(at);
      await settle();
      events.length = 0;
      expect(await core.invoke("restore_cards", { projectId: FILM, imageId: picture, cards: c.pick(removed, other) }), c.name).toBeNull();
      expect([await nodes("scene"), await nodes(null)], c.name).toEqual(c.back);
      const late = ((await core.invoke("canvas_get", { projectId: FILM, sceneId: core.work.of(FILM).scenes.find((s) => s.kind === "scene")!.id })) as { nodes: Record<string, unknown>[] }).nodes.find((n) => n.id === "late");
      if (c.back[0].includes("late")) expect(late, c.name).toMatchObject({ x: 70, y: 140, z: 7, image_id: picture });
      expect(core.runs.flatMap((r) => r.images).find((i: { id: string }) => i.id === picture).liked, c.name).toBe(true);
      await settle();
      // The like's events, then one canvas_changed per canvas put back, as an edit of the canvas sends.
      expect(events.map((e) => e.type).slice(0, 2), c.name).toEqual(["run_changed", "canvas_changed"]);
      expect(events.filter((e) => e.type === "canvas_changed" && e.canvas_id && e.origin === "you").length, c.name).toBe(c.canvases);
    }
  });

  it("refuses to put back a deleted picture's cards until it is shown again", async () => {
    const { core, picture, nodes } = await placed();
    const { removed } = (await core.invoke("set_liked", { projectId: FILM, imageId: picture, liked: false })) as { removed: unknown[] };
    await core.invoke("hide_images", { projectId: FILM, imageIds: [picture] });
    await expect(core.invoke("restore_cards", { projectId: FILM, imageId: picture, cards: removed })).rejects.toBe("That image was deleted");
    expect(await nodes("scene")).toEqual(["beside", "g"]);
    await core.invoke("unhide_images", { projectId: FILM, imageIds: [picture] });
    await core.invoke("restore_cards", { projectId: FILM, imageId: picture, cards: removed });
    expect(await nodes("scene")).toEqual(["beside", "early", "g", "late"]);
  });
});
