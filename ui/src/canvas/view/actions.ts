// What the canvas's keys, menus and tool bar do to its store.
import { ops } from "../../commands";
import { putCardsBack, unlikePictures, unlikeQuestion, type TakenCards } from "../../film/pictures";
import { confirm, sayFailure } from "../../shell/hud";
import { useUi } from "../../ui/store";

const say = (text: string) => useUi.getState().say(text);
import type { CanvasNode, CanvasNote, Doc } from "../store/doc";
import type { CanvasStore, Image } from "../store/store";
import {
  CARD_H, CARD_W, GAP, arrange, boardBox, childrenOf, drawnH, duplicate, grow, inShots, moveInto, newGroup, newNodeId, tidyGroup, tidySelection,
  ungroup, wrapInGroup, type Arrange, type Box, type Duplicated,
} from "./layout";

/** The items drawn, parents before their children, each with its board box; folded groups hide theirs. */
export function drawnItems(doc: Doc): { node: CanvasNode; box: Box; depth: number }[] {
  const out: { node: CanvasNode; box: Box; depth: number }[] = [];
  const kidsOf = new Map<string | null, CanvasNode[]>();
  for (const n of Object.values(doc.nodes)) {
    const p = n.parent_id && doc.nodes[n.parent_id] ? n.parent_id : null;
    const list = kidsOf.get(p);
    if (list) list.push(n);
    else kidsOf.set(p, [n]);
  }
  const walk = (parent: string | null, ox: number, oy: number, depth: number) => {
    const kids = (kidsOf.get(parent) ?? []).sort((a, b) => a.z - b.z);
    for (const n of kids) {
      const box = { x: ox + n.x, y: oy + n.y, w: n.w, h: drawnH(n) };
      out.push({ node: n, box, depth });
      if (!(n.kind === "group" && n.folded) && depth < 32) walk(n.id, box.x, box.y, depth + 1);
    }
  };
  walk(null, 0, 0, 0);
  return out;
}

/** Where a note's pin sits on the board: on its item, on the first card of its picture, or on the canvas; null when its host isn't drawn. */
export function notePlace(items: readonly { node: CanvasNode; box: Box }[], n: { node_id: string | null; image_id: string | null; x: number; y: number }): { x: number; y: number } | null {
  if (n.node_id) {
    const host = items.find((i) => i.node.id === n.node_id)?.box;
    return host ? { x: host.x + n.x, y: host.y + n.y } : null;
  }
  if (n.image_id) {
    const card = items.find((i) => i.node.kind === "card" && i.node.image_id === n.image_id)?.box;
    return card ? { x: card.x + n.x * card.w, y: card.y + n.y * card.h } : null;
  }
  return { x: n.x, y: n.y };
}

/** The topmost item under a board point: children over their groups, later over earlier. */
export function hitTest(items: ReturnType<typeof drawnItems>, x: number, y: number, slop = 0): CanvasNode | null {
  for (let i = items.length - 1; i >= 0; i--) {
    const { node, box } = items[i]!;
    if (x >= box.x - slop && x <= box.x + box.w + slop && y >= box.y - slop && y <= box.y + box.h + slop) return node;
  }
  return null;
}

export const isNoteId = (id: string) => id.startsWith("note:");
export const nodeIds = (sel: readonly string[]) => sel.filter((id) => !id.startsWith("note:") && !id.startsWith("inbox:"));

/** The selected node ids at one level: the first one's. */
export function sameLevel(doc: Doc, sel: readonly string[]): string[] {
  const ids = nodeIds(sel).filter((id) => doc.nodes[id]);
  const level = ids[0] ? doc.nodes[ids[0]]!.parent_id : null;
  return ids.filter((id) => doc.nodes[id]!.parent_id === level);
}

export const cardImages = (doc: Doc, sel: readonly string[], images: Record<string, Image>): Image[] =>
  nodeIds(sel)
    .map((id) => doc.nodes[id])
    .filter((n): n is CanvasNode => !!n && (n.kind === "card" || n.kind === "shot") && !!n.image_id && !!images[n.image_id])
    .map((n) => images[n.image_id!]!);

export interface Ctx {
  store: CanvasStore;
  film: string;
  /** The board point at the view's centre. */
  centre: () => { x: number; y: number };
  /** Starts renaming a group. */
  rename: (id: string) => void;
  lastDuplicate: { current: Duplicated | null };
}

const doc = (c: Ctx) => c.store.state.doc;

export function removeItems(c: Ctx, ids: readonly string[]): void {
  const d = doc(c);
  const nodes = { ...d.nodes };
  const notes = { ...d.notes };
  const gone = (id: string) => {
    for (const k of childrenOf(d, id)) gone(k.id);
    delete nodes[id];
  };
  for (const id of ids) {
    if (isNoteId(id)) delete notes[id.slice(5)];
    else if (nodes[id]) gone(id);
  }
  c.store.commit({ nodes, notes }, []);
}

export function nudge(c: Ctx, dx: number, dy: number): void {
  const d = doc(c);
  const ids = nodeIds(c.store.state.sel).filter((id) => d.nodes[id]);
  if (!ids.length) return;
  let next: Doc = { ...d, nodes: { ...d.nodes } };
  for (const id of ids) next.nodes[id] = { ...next.nodes[id]!, x: next.nodes[id]!.x + dx, y: next.nodes[id]!.y + dy };
  for (const id of ids) if (d.nodes[id]!.parent_id) next = grow(next, id);
  c.store.commit(next);
}

/** Moves the items by (dx, dy) board units, rounded; one commit, the groups around grown. */
export function moveBy(c: Ctx, ids: readonly string[], dx: number, dy: number): void {
  const d = doc(c);
  let next: Doc = { ...d, nodes: { ...d.nodes } };
  for (const id of ids) {
    const n = next.nodes[id];
    if (n) next.nodes[id] = { ...n, x: Math.round(n.x + dx), y: Math.round(n.y + dy) };
  }
  for (const id of ids) if (d.nodes[id]?.parent_id) next = grow(next, id);
  c.store.commit(next);
}

/** A drag's drop: the items moved by (dx, dy) into the group under the drop, or out to the board. */
export function dropInto(c: Ctx, ids: readonly string[], dx: number, dy: number, target: string | null): void {
  c.store.commit(moveInto(doc(c), ids, dx, dy, target));
}

export function runArrange(c: Ctx, how: Arrange | "tidy"): void {
  const d = doc(c);
  const ids = nodeIds(c.store.state.sel);
  if (how === "tidy") {
    const one = ids.length === 1 ? d.nodes[ids[0]!] : undefined;
    c.store.commit(one?.kind === "group" ? tidyGroup(d, one.id) : tidySelection(d, ids));
    return;
  }
  c.store.commit(arrange(d, ids, how));
}

export function groupSelection(c: Ctx): void {
  const d = doc(c);
  const ids = sameLevel(d, c.store.state.sel).filter((id) => !inShots(d, id));
  const id = newNodeId();
  if (ids.length === 0) {
    c.store.commit(newGroup(d, c.centre(), null, id), [id]);
  } else {
    c.store.commit(wrapInGroup(d, ids, id), [id]);
  }
  c.rename(id);
}

export function makeGroupAt(c: Ctx, at: { x: number; y: number }): void {
  const id = newNodeId();
  c.store.commit(newGroup(doc(c), at, null, id), [id]);
  c.rename(id);
}

export function ungroupSelection(c: Ctx): void {
  let d = doc(c);
  const groups = nodeIds(c.store.state.sel).filter((id) => d.nodes[id]?.kind === "group");
  if (!groups.length) return;
  const kids = groups.flatMap((g) => childrenOf(d, g).map((k) => k.id));
  for (const g of groups) d = ungroup(d, g);
  c.store.commit(d, kids);
}

export function duplicateSelection(c: Ctx): void {
  const r = duplicate(doc(c), nodeIds(c.store.state.sel), c.lastDuplicate.current);
  if (!r.made.copies.length) return;
  c.lastDuplicate.current = r.made;
  c.store.commit(r.doc, r.made.copies);
}

export function toggleFold(c: Ctx, id: string): void {
  const d = doc(c);
  const g = d.nodes[id];
  if (!g || g.kind !== "group") return;
  const next = { ...d, nodes: { ...d.nodes, [id]: { ...g, folded: !g.folded } } };
  c.store.commit(g.folded ? grow(next, id) : next);
}

export function selectAll(c: Ctx): void {
  const d = doc(c);
  const sel = nodeIds(c.store.state.sel);
  const level = sel[0] && d.nodes[sel[0]] ? d.nodes[sel[0]]!.parent_id : null;
  c.store.select(childrenOf(d, level).filter((n) => n.kind !== "shot" && n.kind !== "shots").map((n) => n.id));
}

export function selectInside(c: Ctx): void {
  const d = doc(c);
  const g = nodeIds(c.store.state.sel).map((id) => d.nodes[id]).find((n) => n?.kind === "group" && !n.folded);
  if (g) c.store.select(childrenOf(d, g.id).map((n) => n.id));
}

export function selectAround(c: Ctx): void {
  const d = doc(c);
  const p = nodeIds(c.store.state.sel).map((id) => d.nodes[id]?.parent_id).find((x) => x);
  if (p) c.store.select([p]);
}

// ---- the clipboard: copied items live in the page; the system clipboard gets the picture's reference

let copied: { nodes: CanvasNode[]; from: string } | null = null;
export const PICTURE_PREFIX = "quorvella-image:";

export function copySelection(c: Ctx): void {
  const d = doc(c);
  const ids = nodeIds(c.store.state.sel).filter((id) => d.nodes[id] && !inShots(d, id));
  if (!ids.length) return;
  const all: CanvasNode[] = [];
  const take = (id: string) => {
    all.push(d.nodes[id]!);
    for (const k of childrenOf(d, id)) take(k.id);
  };
  for (const id of ids) take(id);
  copied = { nodes: structuredClone(all.map((n) => ({ ...n, ...(ids.includes(n.id) ? boardBox(d, n.id) : {}), h: n.h, parent_id: ids.includes(n.id) ? null : n.parent_id }))), from: c.store.key };
  const first = all.find((n) => n.image_id);
  if (first?.image_id) void navigator.clipboard?.writeText(PICTURE_PREFIX + first.image_id).catch(() => {});
}

export function cutSelection(c: Ctx): void {
  copySelection(c);
  removeItems(c, nodeIds(c.store.state.sel));
}

/** Pastes the copied items centred on the view; answers whether there were any. */
export function pasteCopied(c: Ctx): boolean {
  if (!copied?.nodes.length) return false;
  const d = doc(c);
  const tops = copied.nodes.filter((n) => n.parent_id === null);
  const x0 = Math.min(...tops.map((n) => n.x));
  const y0 = Math.min(...tops.map((n) => n.y));
  const mid = c.centre();
  const ids = new Map(copied.nodes.map((n) => [n.id, newNodeId()]));
  const nodes = { ...d.nodes };
  let z = Math.max(0, ...Object.values(d.nodes).map((n) => n.z));
  for (const n of copied.nodes) {
    const top = n.parent_id === null;
    const { canvas_id: _c, approval: _a, ...rest } = n;
    nodes[ids.get(n.id)!] = {
      ...rest, id: ids.get(n.id)!, parent_id: top ? null : (ids.get(n.parent_id!) ?? null), z: ++z,
      x: top ? Math.round(mid.x - 100 + n.x - x0) : n.x, y: top ? Math.round(mid.y - 60 + n.y - y0) : n.y,
    };
  }
  c.store.commit({ ...d, nodes }, tops.map((n) => ids.get(n.id)!));
  return true;
}

/** Cards for pictures at a board point, in a row; selected. */
export function placePictures(c: Ctx, images: readonly { id: string; w?: unknown; h?: unknown }[], at: { x: number; y: number }, parent: string | null = null): void {
  if (!images.length) return;
  const d = doc(c);
  const nodes = { ...d.nodes };
  let z = Math.max(0, ...Object.values(d.nodes).map((n) => n.z));
  // Inside a group the point is taken from the group's corner.
  const origin = parent && d.nodes[parent] ? boardBox(d, parent) : { x: 0, y: 0 };
  let x = at.x - origin.x;
  const made: string[] = [];
  for (const img of images) {
    const w = CARD_W;
    const iw = Number(img.w);
    const ih = Number(img.h);
    const h = iw > 0 && ih > 0 ? Math.round((CARD_W * ih) / iw) : CARD_H;
    const id = newNodeId();
    nodes[id] = { id, kind: "card", parent_id: parent, image_id: img.id, x: Math.round(x), y: Math.round(at.y - origin.y), w, h, z: ++z, name: null, folded: false, data: {} };
    made.push(id);
    x += w + GAP;
  }
  let next: Doc = { ...d, nodes };
  if (parent) for (const id of made) next = grow(next, id);
  c.store.commit(next, made);
}

// ---- notes

export function newNoteId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return "note_" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function addNote(c: Ctx, text: string, where: { x: number; y: number; node: CanvasNode | null }): string | null {
  const words = text.trim();
  if (!words) return null;
  const d = doc(c);
  const id = newNoteId();
  const at = new Date().toISOString();
  const name = c.store.state.who.name ?? "you";
  // A note on a card belongs to its picture, at a place within it (0 to 1 each way); on a group
  // or shot to that item, from its corner; else to the canvas.
  const card = where.node?.kind === "card" && where.node.image_id ? where.node : null;
  const within = (v: number, size: number) => Math.round(Math.min(1, Math.max(0, v / Math.max(1, size))) * 10_000) / 10_000;
  const note: CanvasNote = {
    id, canvas_id: card ? null : c.store.state.canvasId, node_id: card ? null : (where.node?.id ?? null), image_id: card ? card.image_id : null,
    x: card ? within(where.x, card.w) : Math.round(where.x), y: card ? within(where.y, drawnH(card)) : Math.round(where.y),
    text: words, author: name, author_id: null, mine: true, photo_url: null, done_at: null, created_at: at, updated_at: at,
  };
  c.store.commit({ ...d, notes: { ...d.notes, [id]: note } }, ["note:" + id]);
  return id;
}

export function setNoteDone(c: Ctx, id: string, done: boolean): void {
  const d = doc(c);
  const n = d.notes[id];
  if (!n) return;
  c.store.commit({ ...d, notes: { ...d.notes, [id]: { ...n, done_at: done ? new Date().toISOString() : null } } });
}

// ---- film work on pictures

export async function likeImages(c: Ctx, images: readonly Image[]): Promise<void> {
  if (!images.length) return;
  const liked = !images.every((i) => i.liked);
  try {
    if (liked) for (const i of images) await ops.setLiked(c.film, i.id, true);
    else {
      if (!(await unlikeQuestion(c.film, images.map((i) => i.id)))) return;
      const { taken, failure } = await unlikePictures(c.film, images.map((i) => i.id));
      recordUnlike(c, taken);
      if (failure) throw failure;
    }
    useUi.getState().pulseLike();
    void c.store.load();
  } catch (failure) {
    sayFailure(failure);
  }
}

/** The core takes an unliked picture's cards off every canvas: ⌘Z likes it again and puts them back, ⇧⌘Z unlikes again. */
function recordUnlike(c: Ctx, taken: TakenCards): void {
  if (!taken.size) return;
  let cards = taken;
  c.store.record(
    async () => {
      await putCardsBack(c.film, cards);
      void c.store.load();
    },
    async () => {
      const again = await unlikePictures(c.film, [...cards.keys()]);
      cards = again.taken;
      void c.store.load();
      if (again.failure) throw again.failure;
    },
  );
}

/**
 * Unliking asks first: Inbox pictures leave the Inbox ("Generate still has them"); placed cards
 * leave every canvas, so the question names where they are. Answers whether they were unliked.
 */
export async function unlikeAsked(c: Ctx, ids: readonly string[], placed = false): Promise<boolean> {
  if (!ids.length) return false;
  const yes = placed
    ? await unlikeQuestion(c.film, ids)
    : await confirm({
        title: ids.length === 1 ? "Unlike this image?" : `Unlike ${ids.length} images?`,
        body: "They leave the Inbox. Generate still has them.",
        action: "Unlike",
      });
  if (!yes) return false;
  const { taken, failure } = await unlikePictures(c.film, ids);
  recordUnlike(c, taken);
  if (failure) {
    sayFailure(failure);
    void c.store.load();
    return false;
  }
  c.store.select(c.store.state.sel.filter((s) => !ids.includes(s.replace(/^inbox:/, ""))));
  await c.store.load();
  return true;
}

export async function reference(c: Ctx, images: readonly Image[]): Promise<void> {
  for (const i of images) {
    try {
      await ops.editReferences(c.film, { op: "add", source: "img:" + i.id }, true);
      say("Added as a reference");
    } catch (failure) {
      const t = String(failure);
      if (t.startsWith("Already")) say(t);
      else sayFailure(failure);
    }
  }
}

/** V: the picture becomes the Start frame of its scene's video, whose tab opens ("Replaced Start" with Undo when one was there). */
export async function makeVideo(c: Ctx, image: Image | undefined): Promise<void> {
  if (!image) return;
  const video = await import("../../video");
  await video.makeVideo(c.film, image.id);
}

/** K: the selected card becomes the frame of the shot it sits in. */
export function lockAsFrame(c: Ctx): void {
  const d = doc(c);
  const card = nodeIds(c.store.state.sel).map((id) => d.nodes[id]).find((n) => n?.kind === "card" && n.image_id);
  if (!card) return;
  const shot = card.parent_id ? d.nodes[card.parent_id] : undefined;
  if (!shot || shot.kind !== "shot") return say("Put the picture in a shot first");
  c.store.commit({ ...d, nodes: { ...d.nodes, [shot.id]: { ...shot, image_id: card.image_id, data: { ...shot.data, cover: card.image_id } } } });
}

export async function approve(c: Ctx, shot: CanvasNode, yes: boolean): Promise<void> {
  try {
    await ops.approveShot(c.film, shot.id, yes);
    await c.store.load();
  } catch (failure) {
    sayFailure(failure);
  }
}

/** The card's picture becomes the cover of the group or shot it sits in. */
export function makeCover(c: Ctx, card: CanvasNode): void {
  const d = doc(c);
  const parent = card.parent_id ? d.nodes[card.parent_id] : undefined;
  if (!parent || !card.image_id) return;
  c.store.commit({ ...d, nodes: { ...d.nodes, [parent.id]: { ...parent, data: { ...parent.data, cover: card.image_id } } } });
}
