import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBackend } from "../../src/commands/backend";
import { mockBackend, type MockCore, type MockEvent } from "../../src/mock";
import { useUi } from "../../src/ui";
import { BUSY_SENTENCE, CanvasStore, RELOAD_DELAY, UNDO_STEPS, canvasStore, diff, followReloads, type CanvasNode, type CanvasNote, type Doc } from "../../src/canvas";

const OWN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

let core: MockCore;
let said: string[];
let events: MockEvent[];

beforeEach(() => {
  vi.useFakeTimers();
  resetBackend(mockBackend(true));
  core = window.__mock!.core;
  said = [];
  events = [];
  core.listen((e) => events.push(e));
});

afterEach(() => {
  vi.useRealTimers();
  resetBackend();
});

const settle = () => vi.advanceTimersByTimeAsync(0);
const calls = (name: string) => core.calls.filter((c) => c.command === name);

function firstScene(): string {
  return core.work.of(OWN).scenes.find((s) => s.kind === "scene")!.id;
}

function picture(): string {
  return core.runs.find((r) => r.project_id === OWN)!.images[0].id;
}

async function opened(sceneId: string | null = firstScene(), role = "owner"): Promise<CanvasStore> {
  const store = new CanvasStore(`${OWN}:${sceneId ?? "film"}`, OWN, sceneId, { say: (t) => said.push(t) });
  store.patch({ who: { role, name: "Ada Park" } });
  const loading = store.load();
  await settle();
  await loading;
  return store;
}

function card(id: string, x = 0, data: Record<string, unknown> = {}): CanvasNode {
  return { id, kind: "card", parent_id: null, image_id: picture(), x, y: 0, w: 208, h: 117, z: 1, name: null, folded: false, data };
}

const withNode = (doc: Doc, n: CanvasNode): Doc => ({ ...doc, nodes: { ...doc.nodes, [n.id]: n } });
const moved = (s: CanvasStore, id: string, x: number): Doc => withNode(s.state.doc, { ...s.state.doc.nodes[id]!, x });

async function withCard(store: CanvasStore, id = "node_a"): Promise<void> {
  store.commit(withNode(store.state.doc, card(id)), [id]);
  await settle();
  await store.idle();
}

describe("the send chain", () => {
  it("sends the first of three busy moves once more after 500 ms, skips the rest, says it once and reloads once", async () => {
    const store = await opened();
    await withCard(store);
    const applied = calls("canvas_apply").length;
    const loads = calls("canvas_get").length;
    window.__mock!.busyNext(2);
    store.commit(moved(store, "node_a", 10));
    store.commit(moved(store, "node_a", 20));
    store.commit(moved(store, "node_a", 30));
    expect(store.state.doc.nodes.node_a!.x).toBe(30);
    await settle();
    expect(calls("canvas_apply").length - applied).toBe(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(calls("canvas_apply").length - applied).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await store.idle();
    await settle();
    expect(calls("canvas_apply").length - applied).toBe(2);
    expect(said).toEqual([BUSY_SENTENCE]);
    expect(calls("canvas_get").length - loads).toBe(1);
    // The reload puts the card back where the core has it, and the failed moves leave the history.
    expect(store.state.doc.nodes.node_a!.x).toBe(0);
    expect(store.state.past).toHaveLength(1);
  });

  it("sends an edit in its own task, before the page renders it, and the next edit once the first is answered", async () => {
    const store = await opened();
    await withCard(store);
    const applied = calls("canvas_apply").length;
    store.commit(moved(store, "node_a", 10));
    store.commit(moved(store, "node_a", 20));
    expect(calls("canvas_apply").length - applied).toBe(1);
    await store.idle();
    expect(calls("canvas_apply").length - applied).toBe(2);
    expect(calls("canvas_apply").at(-1)!.args.ops).toEqual([expect.objectContaining({ op: "update" })]);
  });

  it("knows its own echo; an event naming no canvas reloads every canvas, one naming another only the film canvas", async () => {
    const scene = await opened();
    const film = await opened(null);
    await withCard(scene);
    await settle();
    const echo = events.find((e) => e.type === "canvas_changed")!;
    expect(echo.op_id).toEqual(expect.any(String));
    expect(scene.wantsReload(echo as never, false)).toBe(false);
    expect(film.wantsReload(echo as never, true)).toBe(true);
    const someone = { ...echo, op_id: null };
    expect(scene.wantsReload(someone as never, false)).toBe(true);
    const nameless = { type: "canvas_changed", project_id: OWN, canvas_id: null, op_id: null };
    expect(scene.wantsReload(nameless, false)).toBe(true);
    expect(film.wantsReload(nameless, true)).toBe(true);
    const other = { ...nameless, canvas_id: "cnv_other" };
    expect(scene.wantsReload(other, false)).toBe(false);
    expect(film.wantsReload(other, true)).toBe(true);
    expect(scene.wantsReload({ type: "scenes_changed", project_id: OWN }, false)).toBe(false);
    expect(film.wantsReload({ type: "scenes_changed", project_id: OWN }, true)).toBe(true);
  });
});

describe("reloads from events", () => {
  it("reloads 60 ms after the last of a burst, not for its own echo, and at once after a resync", async () => {
    const store = await opened();
    const stop = followReloads(store, false);
    await settle();
    const loads = () => calls("canvas_get").length;
    const before = loads();
    await withCard(store);
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY * 2);
    expect(events.some((e) => e.type === "canvas_changed" && store.isMine(e.op_id as string))).toBe(true);
    expect(loads()).toBe(before);
    const changed = { type: "canvas_changed", project_id: OWN, canvas_id: store.state.canvasId, op_id: null };
    for (let i = 0; i < 3; i++) {
      core.inject([{ ...changed }]);
      await vi.advanceTimersByTimeAsync(30);
    }
    expect(loads()).toBe(before);
    await vi.advanceTimersByTimeAsync(RELOAD_DELAY);
    expect(loads()).toBe(before + 1);
    // A skipped event number: the page may have missed anything.
    core.inject([{ type: "notice", seq: 1000 }]);
    await settle();
    expect(loads()).toBe(before + 2);
    stop();
  });
});

describe("undo", () => {
  it("keeps the last 200 of 201 edits", async () => {
    const store = await opened();
    await withCard(store);
    for (let i = 1; i <= UNDO_STEPS; i++) store.commit(moved(store, "node_a", i));
    await settle();
    await store.idle();
    expect(store.state.past).toHaveLength(UNDO_STEPS);
    expect((store.state.past[0] as { fwd: unknown[] }).fwd).toEqual([{ op: "update", id: "node_a", set: { x: 1 } }]);
  });

  it("sends an undo after someone else's change with the edit's revision as base", async () => {
    const store = await opened();
    await withCard(store);
    store.commit(moved(store, "node_a", 50));
    await settle();
    await store.idle();
    const rev = store.state.revision;
    core.work.canvas.remote(OWN, store.state.canvasId!, (c) => {
      c.nodes.find((n) => n.id === "node_a")!.y = 99;
      return ["node_a"];
    });
    const undone = store.undo();
    await settle();
    await undone;
    await store.idle();
    await settle();
    const sent = calls("canvas_apply").at(-1)!.args;
    expect(sent.base).toBe(rev);
    expect(sent.ops).toEqual([{ op: "update", id: "node_a", set: { x: 0 } }]);
    // The core refused it: the sentence shows, the entry goes, and the canvas reloads to the core's.
    expect(said).toEqual(["That changed since (the assistant edited it), so it wasn't undone"]);
    expect(store.state.future).toHaveLength(0);
    expect(store.state.doc.nodes.node_a).toMatchObject({ x: 50, y: 99 });
  });

  it("redoes what it undid, each sent against the revision the edit last got", async () => {
    const store = await opened();
    await withCard(store);
    store.commit(moved(store, "node_a", 7));
    await settle();
    await store.idle();
    await store.undo();
    await settle();
    await store.idle();
    expect(store.state.doc.nodes.node_a!.x).toBe(0);
    const afterUndo = calls("canvas_apply").at(-1)!.args;
    await store.redo();
    await settle();
    await store.idle();
    expect(calls("canvas_apply").at(-1)!.args.base).toBe(store.state.revision - 1);
    expect(afterUndo.base).toBe(store.state.revision - 2);
    expect(store.state.doc.nodes.node_a!.x).toBe(7);
  });
});

describe("loading and the view state", () => {
  it("waits with a load while a batch is in flight and keeps the pending state keys", async () => {
    const store = await opened();
    const loads = calls("canvas_get").length;
    store.setState({ dots: true });
    store.commit(withNode(store.state.doc, card("node_b")));
    await store.load();
    expect(calls("canvas_get").length).toBe(loads);
    await settle();
    await store.idle();
    await settle();
    expect(calls("canvas_get").length).toBe(loads + 1);
    expect(store.state.doc.nodes.node_b).toBeDefined();
    expect(store.state.state.dots).toBe(true);
    expect(calls("canvas_set_state")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(400);
    expect(calls("canvas_set_state").at(-1)!.args.state).toEqual({ dots: true });
  });

  it("flushes after 400 ms, sends removed keys as null, and a flush waits for a set in flight", async () => {
    const store = await opened();
    store.setView({ x: 5, y: 6, zoom: 2 });
    store.setState({ dots: null });
    await vi.advanceTimersByTimeAsync(399);
    expect(calls("canvas_set_state")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls("canvas_set_state")[0]!.args.state).toEqual({ view: { x: 5, y: 6, zoom: 2 }, dots: null });
    let done = false;
    void store.flushState().then(() => (done = true));
    expect(done).toBe(false);
    await settle();
    expect(done).toBe(true);
    const saved = core.work.of(OWN).canvases.get(store.state.sceneId!)!.state;
    expect(saved).toEqual({ view: { x: 5, y: 6, zoom: 2 } });
  });

  it("makes one store per canvas, told the role, and saves its state when the film window closes", async () => {
    const scene = firstScene();
    useUi.getState().open(OWN);
    const store = canvasStore(OWN, scene);
    expect(canvasStore(OWN, scene)).toBe(store);
    const loading = store.load();
    await settle();
    await loading;
    expect(store.state.who.role).toBe("owner");
    expect(store.state).toMatchObject({ here: [scene], has: { inbox: true, shots: true } });
    store.setState({ dots: true });
    // Another view of the same film keeps the store; home drops it, its state saved first.
    useUi.getState().open(OWN);
    expect(canvasStore(OWN, scene)).toBe(store);
    useUi.getState().open(null);
    await settle();
    expect(calls("canvas_set_state").at(-1)!.args.state).toEqual({ dots: true });
    expect(canvasStore(OWN, scene)).not.toBe(store);
  });

  it("keeps failed keys pending for the next flush", async () => {
    const store = await opened();
    store.setState({ dots: true });
    window.__mock!.failNext("Your data is busy. Try again in a moment.");
    await store.flushState().then(settle);
    store.setState({ grid: false });
    await vi.advanceTimersByTimeAsync(400);
    expect(calls("canvas_set_state").at(-1)!.args.state).toEqual({ dots: true, grid: false });
  });
});

describe("rights and the diff", () => {
  const note = (id: string, mine: boolean): CanvasNote => ({
    id, canvas_id: "c", node_id: null, image_id: null, x: 1, y: 2, text: "Warmer", author: mine ? "Ada Park" : "Ben Ortiz",
    author_id: null, mine, photo_url: null, done_at: null, created_at: "2026-01-01 00:00:00", updated_at: "2026-01-01 00:00:00",
  });

  it("sends a viewer's note and only selects on a viewer's move", async () => {
    const store = await opened(firstScene(), "owner");
    await withCard(store);
    store.patch({ who: { role: "viewer", name: "Ada Park" } });
    const applied = calls("canvas_apply").length;
    store.commit(moved(store, "node_a", 300), ["node_a"]);
    expect(store.state.doc.nodes.node_a!.x).toBe(0);
    expect(store.state.sel).toEqual(["node_a"]);
    store.commit({ ...store.state.doc, notes: { note_v: note("note_v", true) } }, ["note:note_v"]);
    await settle();
    await store.idle();
    expect(calls("canvas_apply").length - applied).toBe(1);
    expect(calls("canvas_apply").at(-1)!.args.ops[0]).toMatchObject({ op: "note_create", note: { id: "note_v", text: "Warmer" } });
    expect(said).toEqual([]);
  });

  it("refuses an editor deleting someone else's note before sending", async () => {
    const store = await opened(firstScene(), "editor");
    store.patch({ doc: { nodes: {}, notes: { note_b: note("note_b", false) } } });
    const applied = calls("canvas_apply").length;
    store.commit({ nodes: {}, notes: {} }, []);
    expect(store.state.doc.notes.note_b).toBeDefined();
    expect(calls("canvas_apply").length).toBe(applied);
    // The owner may; the author may edit the text, nobody else.
    expect(diff({ nodes: {}, notes: { n: note("n", false) } }, { nodes: {}, notes: {} }).ops).toEqual([{ op: "note_delete", id: "n" }]);
  });

  it("makes no operation for a node rebuilt with its data keys in another order", async () => {
    const store = await opened();
    store.commit(withNode(store.state.doc, card("node_d", 0, { look: { warm: 1, cool: 2 }, pinned: true })));
    await settle();
    await store.idle();
    await store.load().then(settle);
    // The core hands data back with sorted keys.
    expect(Object.keys(store.state.doc.nodes.node_d!.data)).toEqual(["look", "pinned"]);
    const applied = calls("canvas_apply").length;
    const past = store.state.past.length;
    store.commit(withNode(store.state.doc, card("node_d", 0, { pinned: true, look: { cool: 2, warm: 1 } })));
    expect(calls("canvas_apply").length).toBe(applied);
    expect(store.state.past).toHaveLength(past);
  });
});
