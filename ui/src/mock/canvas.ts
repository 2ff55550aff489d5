// The mock's canvases: revisions, nodes, notes with replies, shots with their approval, and the
// film canvas's scene windows. Records carry the core's keys in the core's order; `data` and
// `state` objects are written with their keys sorted, as the core hands them back.
import * as rec from "./records";
import { refuse, type Answer } from "./records";

type Row = rec.Row;

export interface MockCanvas {
  id: string;
  scene_id: string | null;
  revision: number;
  state: Row;
  nodes: Row[];
  notes: Row[];
  /** Node ids touched by each revision, with the origin: the undo guard reads them. */
  log: { revision: number; origin: string; ids: string[] }[];
}

/** What the canvas answers need of one film. */
export interface CanvasFilm {
  film: { id: string; role?: string | null };
  scenes: Row[];
  canvases: Map<string, MockCanvas>;
  canvas(sceneId: string | null): MockCanvas;
  scene(id: unknown): Row;
}

export interface CanvasHost {
  of(projectId: unknown): CanvasFilm;
  /** Every picture of the film that is not hidden. */
  pictures(projectId: string): Row[];
  /** The film's picture itself, shown or hidden. */
  picture(projectId: string, imageId: string): Row | undefined;
  emit(type: string, fields?: Record<string, unknown>): void;
}

const BUSY = "Your data is busy. Try again in a moment.";
const UNDO_REFUSED = "That changed since (the assistant edited it), so it wasn't undone";
const KINDS = ["card", "group", "shots", "shot"];

export function newCanvas(sceneId: string | null): MockCanvas {
  return { id: rec.newId("cnv"), scene_id: sceneId, revision: 0, state: {}, nodes: [], notes: [], log: [] };
}

/** The JSON value with every object's keys in byte order. */
export function sortedKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sortedKeys);
  if (v === null || typeof v !== "object") return v;
  const o = v as Row;
  return Object.fromEntries(
    Object.keys(o)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
      .map((k) => [k, sortedKeys(o[k])]),
  );
}

function node(canvasId: string, n: Row): Row {
  return {
    id: n.id, canvas_id: canvasId, kind: n.kind, parent_id: n.parent_id ?? null, image_id: n.image_id ?? null,
    x: n.x ?? 0, y: n.y ?? 0, w: n.w ?? 0, h: n.h ?? 0, z: n.z ?? 0, name: n.name ?? null, folded: n.folded ?? false,
    data: sortedKeys(n.data ?? {}), approval: null,
  };
}

const copy = <T>(v: T): T => structuredClone(v);

/** The canvas answers, over the films of `host`. */
export class Canvases {
  /** How many of the next canvas_apply calls answer that the data is busy. */
  busy = 0;

  constructor(private readonly host: CanvasHost) {}

  notes(w: CanvasFilm): Row[] {
    return [...w.canvases.values()].flatMap((c) => c.notes);
  }

  private byId(w: CanvasFilm, id: unknown): MockCanvas {
    return [...w.canvases.values()].find((x) => x.id === id) ?? refuse("That canvas is gone");
  }

  /** Scenes whose liked pictures feed a canvas: the scene, or an asset and its variants. */
  private here(w: CanvasFilm, sceneId: string | null): string[] {
    if (sceneId === null) return [];
    const s = w.scene(sceneId);
    if (s.kind === "asset") return [s.id, ...w.scenes.filter((x) => x.parent_id === s.id && x.kind === "variant").map((x) => x.id)];
    return s.kind === "scene" ? [s.id] : [];
  }

  private inbox(w: CanvasFilm, c: MockCanvas): string[] {
    const here = new Set(this.here(w, c.scene_id));
    const placed = new Set(c.nodes.map((n) => n.image_id));
    return this.host
      .pictures(w.film.id)
      .filter((i) => i.liked && here.has(i.scene_id) && !placed.has(i.id))
      .sort((a, b) => (b.liked_at ?? "").localeCompare(a.liked_at ?? "") || (a.id < b.id ? 1 : -1))
      .map((i) => i.id);
  }

  private doc(w: CanvasFilm, c: MockCanvas): Row {
    const inbox = this.inbox(w, c);
    const wanted = new Set([...c.nodes.map((n) => n.image_id), ...c.notes.map((n) => n.image_id), ...inbox].filter(Boolean));
    const images = this.host.pictures(w.film.id).filter((i) => wanted.has(i.id));
    const scenes =
      c.scene_id === null
        ? w.scenes
            .filter((s) => s.kind === "scene" && !s.deleted)
            .sort((a, b) => a.position - b.position)
            .map((s) => {
              const sc = w.canvases.get(s.id);
              return { scene_id: s.id, canvas_id: sc?.id ?? null, nodes: copy(sc?.nodes ?? []), inbox_count: sc ? this.inbox(w, sc).length : 0 };
            })
        : null;
    return {
      id: c.id, project_id: w.film.id, scene_id: c.scene_id, revision: c.revision, state: sortedKeys(c.state),
      nodes: copy(c.nodes), notes: copy(c.notes), inbox, images: copy(images), scenes,
    };
  }

  readonly answers: Record<string, Answer> = {
    canvas_get: (a) => {
      const w = this.host.of(a.projectId);
      return this.doc(w, w.canvas(typeof a.sceneId === "string" ? w.scene(a.sceneId).id : null));
    },
    canvas_apply: (a) => {
      const w = this.host.of(a.projectId);
      const c = this.byId(w, a.canvasId);
      if (this.busy > 0) {
        this.busy--;
        refuse(BUSY);
      }
      const batch = a.ops as Row[];
      if (!Array.isArray(batch)) refuse("That change can't be read");
      const viewer = w.film.role === "viewer";
      if (viewer && batch.some((o) => !["note_create", "note_update", "note_delete"].includes(o.op))) refuse("You can view this film");
      const ids = batch.map((o) => (o.node?.id ?? o.note?.id ?? o.id) as string);
      if (typeof a.base === "number" && c.log.some((l) => l.revision > a.base && l.origin !== "you" && l.ids.some((id) => ids.includes(id)))) {
        refuse(UNDO_REFUSED);
      }
      // A picture put on the canvas is liked; a deleted one can't be.
      const shown = new Set(this.host.pictures(w.film.id).map((p) => p.id));
      const taken: Row[] = [];
      for (const o of batch) {
        const image = o.op === "create" ? o.node?.image_id : o.op === "update" ? o.set?.image_id : null;
        if (typeof image !== "string") continue;
        if (!shown.has(image)) refuse(this.host.picture(w.film.id, image) ? "That image was deleted" : "That image isn't in this project");
        taken.push(this.host.picture(w.film.id, image)!);
      }
      // Applied to copies: one refused operation leaves the canvas as it was.
      const nodes = copy(c.nodes);
      const notes = copy(c.notes);
      for (const o of batch) this.applyOne(c.id, nodes, notes, o);
      c.nodes = nodes;
      c.notes = notes;
      c.revision += 1;
      c.log.push({ revision: c.revision, origin: "you", ids });
      const liked: string[] = [];
      for (const img of taken.filter((i) => !i.liked)) {
        Object.assign(img, { liked: true, liked_at: rec.stamp() });
        if (!liked.includes(img.run_id)) liked.push(img.run_id);
      }
      for (const run of liked) this.host.emit("run_changed", { project_id: w.film.id, run_id: run });
      this.host.emit("canvas_changed", { project_id: w.film.id, canvas_id: c.id, revision: c.revision, origin: "you", op_id: a.opId ?? null });
      if (liked.length) this.host.emit("canvas_changed", { project_id: w.film.id, canvas_id: null, revision: null, origin: "you", op_id: a.opId ?? null });
      return c.revision;
    },
    canvas_set_state: (a) => {
      const c = this.byId(this.host.of(a.projectId), a.canvasId);
      if (a.state === null || typeof a.state !== "object" || Array.isArray(a.state)) refuse("View state must be an object");
      const merged: Row = { ...c.state };
      for (const [k, v] of Object.entries(a.state as Row)) {
        if (v === null) delete merged[k];
        else merged[k] = v;
      }
      c.state = sortedKeys(merged) as Row;
      return null;
    },
    image_notes: (a) => {
      const ids = a.imageIds as string[];
      return copy(this.notes(this.host.of(a.projectId)).filter((n) => ids.includes(n.image_id)));
    },
    image_uses: (a) => {
      const w = this.host.of(a.projectId);
      const ours = new Set(this.host.pictures(w.film.id).map((p) => p.id));
      return (a.imageIds as string[]).map((id) => {
        if (!ours.has(id)) refuse("That image isn't in this project");
        // As the core: one place per canvas and spot on it, the loose board labelled "Canvas".
        const places: Row[] = [];
        for (const c of w.canvases.values()) {
          const s = w.scenes.find((x) => x.id === c.scene_id);
          for (const n of c.nodes.filter((k) => k.image_id === id)) {
            const parent = c.nodes.find((k) => k.id === n.parent_id);
            const label = parent?.kind === "group" ? (parent.name ?? "Group") : parent?.kind === "shot" ? (parent.name ?? "Shot") : "Canvas";
            if (!places.some((p) => p.canvas_id === c.id && p.label === label)) places.push({ canvas_id: c.id, scene_id: c.scene_id, scene_code: s?.code ?? null, label });
          }
        }
        const notes = this.notes(w).filter((n) => n.image_id === id && !n.done_at).length;
        const locked = w.scenes.filter((s) => s.locked_image_id === id && (s.kind === "asset" || s.kind === "variant")).map((s) => s.code);
        return { image_id: id, places, notes, locked };
      });
    },
    scene_shot_covers: (a) => {
      const w = this.host.of(a.projectId);
      const c = w.canvas(w.scene(a.sceneId).id);
      const pictures = this.host.pictures(w.film.id);
      const shots = c.nodes.filter((n) => n.kind === "shot").sort((x, y) => x.z - y.z);
      return shots.map((n, i) => ({
        shot_id: n.id,
        label: n.name ?? `Shot ${i + 1}`,
        image: copy(pictures.find((p) => p.id === (n.data?.cover ?? c.nodes.find((k) => k.parent_id === n.id)?.image_id)) ?? null),
      }));
    },
  };

  private applyOne(canvasId: string, nodes: Row[], notes: Row[], o: Row): void {
    const at = rec.stamp();
    switch (o.op) {
      case "create": {
        const n = o.node as Row;
        if (typeof n?.id !== "string" || !n.id) refuse("That id isn't valid");
        if (!KINDS.includes(n.kind)) refuse("That change can't be read");
        if (nodes.some((x) => x.id === n.id)) refuse("That id is taken");
        if (n.kind === "card" && !n.image_id) refuse("A card needs an image");
        nodes.push(node(canvasId, n));
        return;
      }
      case "update": {
        const n = nodes.find((x) => x.id === o.id) ?? refuse("That item isn't on this canvas");
        const set = { ...(o.set as Row) };
        if ("data" in set) set.data = set.data === null ? n.data : sortedKeys(set.data);
        Object.assign(n, set);
        return;
      }
      case "delete": {
        if (!nodes.some((x) => x.id === o.id)) refuse("That item isn't on this canvas");
        if (nodes.some((x) => x.parent_id === o.id)) refuse("Delete what's inside first");
        nodes.splice(nodes.findIndex((x) => x.id === o.id), 1);
        return;
      }
      case "note_create": {
        const n = o.note as Row;
        const text = String(n?.text ?? "").trim();
        if (!text) refuse("A note needs some words");
        if (notes.some((x) => x.id === n.id)) refuse("That id is taken");
        if (n.node_id && n.image_id) refuse("A note sticks to one thing");
        if (n.node_id && nodes.find((x) => x.id === n.node_id)?.kind === "card") refuse("A note on a card belongs to its image");
        if (n.image_id && [n.x ?? 0, n.y ?? 0].some((v) => Number(v) < 0 || Number(v) > 1)) refuse("A note on an image sits inside it");
        notes.push(rec.canvasNote({
          id: n.id, canvas_id: n.image_id ? null : canvasId, node_id: n.node_id ?? null, image_id: n.image_id ?? null,
          x: n.x ?? 0, y: n.y ?? 0, text, done_at: n.done_at ?? null, created_at: n.created_at ?? at, updated_at: at,
        }));
        return;
      }
      case "note_update": {
        const n = notes.find((x) => x.id === o.id) ?? refuse("That note is gone");
        const set = o.set as Row;
        if ("node_id" in set || "image_id" in set) {
          n.node_id = set.node_id ?? null;
          n.image_id = set.image_id ?? null;
          n.canvas_id = n.image_id ? null : canvasId;
        }
        if (typeof set.x === "number") n.x = set.x;
        if (typeof set.y === "number") n.y = set.y;
        if (typeof set.text === "string") n.text = set.text.trim() || refuse("A note needs some words");
        if (typeof set.done === "boolean") n.done_at = set.done ? (n.done_at ?? at) : null;
        n.updated_at = at;
        return;
      }
      case "note_delete": {
        const i = notes.findIndex((x) => x.id === o.id);
        if (i < 0) refuse("That note is gone");
        notes.splice(i, 1);
        return;
      }
      default:
        refuse("That change can't be read");
    }
  }

  /**
   * Unliking takes the picture's items off every canvas of the film, canvas by canvas in id order
   * and by z then id within one: the removed copies, and each touched canvas's new revision.
   */
  takeOff(projectId: string, imageId: string): { removed: Row[]; revs: { canvas_id: string; revision: number }[] } {
    const w = this.host.of(projectId);
    const order = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
    const removed: Row[] = [];
    const revs: { canvas_id: string; revision: number }[] = [];
    for (const c of [...w.canvases.values()].sort((a, b) => order(a.id, b.id))) {
      const gone = c.nodes.filter((n) => n.image_id === imageId).sort((a, b) => a.z - b.z || order(a.id, b.id));
      if (!gone.length) continue;
      c.nodes = c.nodes.filter((n) => n.image_id !== imageId);
      c.revision += 1;
      c.log.push({ revision: c.revision, origin: "you", ids: gone.map((n) => n.id) });
      removed.push(...copy(gone));
      revs.push({ canvas_id: c.id, revision: c.revision });
    }
    return { removed, revs };
  }

  /**
   * Cards an unlike took off, back under their own ids: one batch per canvas in the order the
   * canvases first appear. A card of another picture is skipped, and so is one whose parent is gone.
   */
  putBack(projectId: string, imageId: string, cards: readonly Row[]): void {
    const w = this.host.of(projectId);
    const batches = new Map<string, Row[]>();
    for (const card of cards) {
      if (card?.image_id !== imageId) continue;
      if (card.parent_id && ![...w.canvases.values()].some((c) => c.id === card.canvas_id && c.nodes.some((n) => n.id === card.parent_id))) continue;
      const { id, kind, parent_id, image_id, x, y, w: width, h, z, name, folded, data } = card;
      const batch = batches.get(card.canvas_id) ?? [];
      batches.set(card.canvas_id, batch);
      batch.push({ op: "create", node: { id, kind, parent_id, image_id, x, y, w: width, h, z, name, folded, data } });
    }
    for (const [canvasId, ops] of batches) this.answers.canvas_apply!({ projectId, canvasId, ops, opId: null, base: null });
  }

  /** A reply the caller may change or delete: their own, or (to delete) with full access. */
  ownReply(w: CanvasFilm, reply: Row, action: "change" | "delete"): void {
    if (reply.mine) return;
    const role = w.film.role ?? null;
    if (role === "viewer") refuse("You can view this film");
    if (action === "change") refuse(`Only ${reply.author} can change this note`);
    if (role && role !== "owner" && role !== "admin") refuse(`Only ${reply.author} or someone with full access can delete this note`);
  }

  /** A shot's frame: its locked cover, its picture, else its first card's. */
  frameOf(c: MockCanvas, shot: Row): string | null {
    if (typeof shot.data?.cover === "string") return shot.data.cover;
    return shot.image_id ?? c.nodes.find((k) => k.parent_id === shot.id && k.image_id)?.image_id ?? null;
  }

  /**
   * The cloud refused the user's change of these items: "change_refused" with their ids, then
   * the items back at `back`, announced as a pulled change.
   */
  refuseChange(projectId: string, canvasId: string, back: { id: string; x: number; y: number }[], text: string): void {
    const w = this.host.of(projectId);
    this.host.emit("change_refused", { project_id: w.film.id, text, ids: back.map((b) => b.id) });
    this.remote(w.film.id, canvasId, (c) => {
      for (const b of back) {
        const n = c.nodes.find((x) => x.id === b.id);
        if (n) Object.assign(n, { x: b.x, y: b.y });
      }
      return back.map((b) => b.id);
    });
  }

  /** Someone else changed a canvas: a new revision, announced under their origin. */
  remote(projectId: string, canvasId: string, change: (c: MockCanvas) => string[]): void {
    const w = this.host.of(projectId);
    const c = this.byId(w, canvasId);
    const ids = change(c);
    c.revision += 1;
    c.log.push({ revision: c.revision, origin: "someone", ids });
    this.host.emit("canvas_changed", { project_id: w.film.id, canvas_id: c.id, revision: c.revision, origin: "someone", op_id: null });
  }
}
