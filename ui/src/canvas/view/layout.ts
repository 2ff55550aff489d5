// The canvas's fixed layout rules, as plain functions over a document: the camera's zoom steps,
// the flow layout behind Tidy up, pushing and growing, aligning, duplicating and the film
// canvas's rows. A node's x and y are in its parent's units (its group or strip), the top level's
// in the board's.
import { GESTURES, TIMINGS } from "../../ui/tokens";
import type { CanvasNode, Doc } from "../store/doc";

export const CARD_W = 208;
export const CARD_H = 117;
export const GAP = 12;
export const PAD = 16;
export const HEADER = 40;
export const PIN = 22;
export const PIN_SMALL = 18;
export const NEW_GROUP = { w: 400, h: 240 } as const;
export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 80;

/** The zoom steps within the canvas's range. */
export const ZOOM_STEPS: readonly number[] = GESTURES["zoom-steps"].filter((z) => z >= ZOOM_MIN && z <= ZOOM_MAX);

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

/** The next zoom one step in (dir 1) or out (-1); the range's end once past the last step, then no change. */
export function stepZoom(zoom: number, dir: 1 | -1): number {
  const eps = 1e-9;
  if (dir > 0) return ZOOM_STEPS.find((s) => s > zoom + eps) ?? ZOOM_MAX;
  return [...ZOOM_STEPS].reverse().find((s) => s < zoom - eps) ?? ZOOM_MIN;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Placed extends Box {
  id: string;
}

// ---- the flow layout

/** Items in reading order: rows by y, an item joining the row while above its first y plus half its tallest height; each row by x. */
export function readingRows<T extends Placed>(items: readonly T[]): T[][] {
  const sorted = [...items].sort((a, b) => a.y - b.y || a.x - b.x);
  const rows: T[][] = [];
  let tallest = 0;
  for (const it of sorted) {
    const row = rows[rows.length - 1];
    if (row && it.y < row[0]!.y + tallest / 2) {
      row.push(it);
      tallest = Math.max(tallest, it.h);
    } else {
      rows.push([it]);
      tallest = it.h;
    }
  }
  return rows.map((r) => r.sort((a, b) => a.x - b.x));
}

export const readingOrder = <T extends Placed>(items: readonly T[]): T[] => readingRows(items).flat();

/** Places the items left to right from (0, 0), wrapping at the larger of `width` and the widest item; answers the places and the size used. */
export function flow(items: readonly Placed[], width: number): { at: Map<string, { x: number; y: number }>; w: number; h: number } {
  const at = new Map<string, { x: number; y: number }>();
  const avail = Math.max(width, ...items.map((i) => i.w), 0);
  let x = 0;
  let y = 0;
  let tallest = 0;
  let used = 0;
  for (const it of readingOrder(items)) {
    if (x > 0 && x + it.w > avail) {
      y += tallest + GAP;
      x = 0;
      tallest = 0;
    }
    at.set(it.id, { x, y });
    used = Math.max(used, x + it.w);
    x += it.w + GAP;
    tallest = Math.max(tallest, it.h);
  }
  return { at, w: used, h: items.length ? y + tallest : 0 };
}

// ---- boxes in the document

/** The height an item is drawn with: a folded group shows its header. */
export const drawnH = (n: CanvasNode) => (n.kind === "group" && n.folded ? HEADER : n.h);

export const childrenOf = (doc: Doc, parent: string | null) => Object.values(doc.nodes).filter((n) => n.parent_id === parent);

/** The item's drawn box in board units. */
export function boardBox(doc: Doc, id: string): Box {
  const n = doc.nodes[id]!;
  let x = n.x;
  let y = n.y;
  const seen = new Set([id]);
  for (let p = n.parent_id ? doc.nodes[n.parent_id] : undefined; p && !seen.has(p.id); p = p.parent_id ? doc.nodes[p.parent_id] : undefined) {
    seen.add(p.id);
    x += p.x;
    y += p.y;
  }
  return { x, y, w: n.w, h: drawnH(n) };
}

const overlaps = (a: Box, b: Box) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

const setNode = (doc: Doc, id: string, set: Partial<CanvasNode>): Doc => ({ ...doc, nodes: { ...doc.nodes, [id]: { ...doc.nodes[id]!, ...set } } });

/** Whether the item is a shot or sits inside a shot or strip: the arranging tools leave them. */
export function inShots(doc: Doc, id: string): boolean {
  const seen = new Set<string>();
  for (let n = doc.nodes[id]; n && !seen.has(n.id); n = n.parent_id ? doc.nodes[n.parent_id] : undefined) {
    seen.add(n.id);
    if (n.kind === "shot" || n.kind === "shots") return true;
  }
  return false;
}

// ---- pushing and growing

/**
 * The item `id` grew: its siblings that it now overlaps move down below it in reading order
 * (each one moved can push the next), and each enclosing group grows to hold its contents, up
 * to the top level.
 */
export function grow(doc: Doc, id: string): Doc {
  const seen = new Set<string>();
  for (let at: string | null = id; at && doc.nodes[at] && !seen.has(at); ) {
    seen.add(at);
    const n: CanvasNode = doc.nodes[at]!;
    doc = push(doc, at);
    const parent = n.parent_id ? doc.nodes[n.parent_id] : undefined;
    if (!parent || parent.kind !== "group") break;
    const fitted = fit(doc, parent.id);
    if (fitted === doc) break;
    doc = fitted;
    at = parent.id;
  }
  return doc;
}

function push(doc: Doc, id: string): Doc {
  const n = doc.nodes[id]!;
  const box = (m: CanvasNode): Placed => ({ id: m.id, x: m.x, y: m.y, w: m.w, h: drawnH(m) });
  const movers: Placed[] = [box(n)];
  const others = readingOrder(childrenOf(doc, n.parent_id).filter((m) => m.id !== id).map(box));
  for (const o of others) {
    const hit = movers.filter((m) => overlaps(m, o));
    if (hit.length === 0) continue;
    const y = Math.max(...hit.map((m) => m.y + m.h)) + GAP;
    doc = setNode(doc, o.id, { y });
    movers.push({ ...o, y });
  }
  return doc;
}

/** The group grown to hold its contents with its padding; the same document when it already does. */
export function fit(doc: Doc, groupId: string): Doc {
  const g = doc.nodes[groupId]!;
  const kids = childrenOf(doc, groupId);
  if (kids.length === 0) return doc;
  const w = Math.max(g.w, ...kids.map((k) => k.x + k.w + PAD));
  const h = Math.max(g.h, ...kids.map((k) => k.y + drawnH(k) + PAD));
  return w === g.w && h === g.h ? doc : setNode(doc, groupId, { w, h });
}

/** Resizes each group around the items to their contents, deepest first, pushing as they grow. */
function refit(doc: Doc, ids: readonly string[]): Doc {
  const parents = new Set(ids.map((id) => doc.nodes[id]?.parent_id).filter((p): p is string => !!p && doc.nodes[p]?.kind === "group"));
  for (const p of parents) {
    const fitted = fit(doc, p);
    if (fitted !== doc) doc = grow(fitted, p);
  }
  return doc;
}

// ---- Tidy up

/** Tidy up inside one group: its visible children flowed from (16, 40), the group grown to fit. */
export function tidyGroup(doc: Doc, groupId: string, visible: (n: CanvasNode) => boolean = () => true): Doc {
  const g = doc.nodes[groupId];
  if (!g || g.kind !== "group") return doc;
  const kids = childrenOf(doc, groupId).filter(visible);
  const laid = flow(kids.map((k) => ({ id: k.id, x: k.x, y: k.y, w: k.w, h: drawnH(k) })), g.w - 2 * PAD);
  for (const [id, p] of laid.at) doc = setNode(doc, id, { x: PAD + p.x, y: HEADER + p.y });
  doc = setNode(doc, groupId, { w: Math.max(g.w, laid.w + 2 * PAD), h: laid.h + HEADER + PAD });
  return grow(doc, groupId);
}

/** Tidy up of a selection: two or more items (not shots) flowed from their top-left within the width they spanned. */
export function tidySelection(doc: Doc, ids: readonly string[]): Doc {
  const items = arrangeable(doc, ids);
  if (items.length < 2) return doc;
  const left = Math.min(...items.map((b) => b.x));
  const top = Math.min(...items.map((b) => b.y));
  const right = Math.max(...items.map((b) => b.x + b.w));
  const laid = flow(items, right - left);
  return moveTo(doc, items, (b) => ({ x: left + laid.at.get(b.id)!.x, y: top + laid.at.get(b.id)!.y }));
}

function arrangeable(doc: Doc, ids: readonly string[]): Placed[] {
  return ids.filter((id) => doc.nodes[id] && !inShots(doc, id)).map((id) => ({ id, ...boardBox(doc, id) }));
}

/** Moves each item's board box to its new place (rounded), then resizes the groups around them. */
function moveTo(doc: Doc, items: readonly Placed[], place: (b: Placed) => { x: number; y: number }): Doc {
  for (const b of items) {
    const p = place(b);
    const n = doc.nodes[b.id]!;
    doc = setNode(doc, b.id, { x: Math.round(n.x + p.x - b.x), y: Math.round(n.y + p.y - b.y) });
  }
  return refit(doc, items.map((b) => b.id));
}

// ---- Align and Distribute

export type Arrange = "left" | "centre" | "right" | "top" | "middle" | "bottom" | "across" | "down";

export const ARRANGE_LABELS: Record<Arrange, string> = {
  left: "Align left", centre: "Align centre", right: "Align right", top: "Align top", middle: "Align middle",
  bottom: "Align bottom", across: "Distribute across", down: "Distribute down",
};

export function arrange(doc: Doc, ids: readonly string[], how: Arrange): Doc {
  const items = arrangeable(doc, ids);
  if (items.length < 2) return doc;
  const x0 = Math.min(...items.map((b) => b.x));
  const y0 = Math.min(...items.map((b) => b.y));
  const bw = Math.max(...items.map((b) => b.x + b.w)) - x0;
  const bh = Math.max(...items.map((b) => b.y + b.h)) - y0;
  const spread = (axis: "x" | "y") => {
    const size = axis === "x" ? "w" : "h";
    const sorted = [...items].sort((a, b) => a[axis] - b[axis]);
    const gap = ((axis === "x" ? bw : bh) - sorted.reduce((s, b) => s + b[size], 0)) / Math.max(1, sorted.length - 1);
    const at = new Map<string, number>();
    let run = axis === "x" ? x0 : y0;
    for (const b of sorted) {
      at.set(b.id, run);
      run += b[size] + gap;
    }
    return at;
  };
  switch (how) {
    case "left":
      return moveTo(doc, items, (b) => ({ x: x0, y: b.y }));
    case "centre":
      return moveTo(doc, items, (b) => ({ x: x0 + (bw - b.w) / 2, y: b.y }));
    case "right":
      return moveTo(doc, items, (b) => ({ x: x0 + bw - b.w, y: b.y }));
    case "top":
      return moveTo(doc, items, (b) => ({ x: b.x, y: y0 }));
    case "middle":
      return moveTo(doc, items, (b) => ({ x: b.x, y: y0 + (bh - b.h) / 2 }));
    case "bottom":
      return moveTo(doc, items, (b) => ({ x: b.x, y: y0 + bh - b.h }));
    case "across": {
      const at = spread("x");
      return moveTo(doc, items, (b) => ({ x: at.get(b.id)!, y: b.y }));
    }
    case "down": {
      const at = spread("y");
      return moveTo(doc, items, (b) => ({ x: b.x, y: at.get(b.id)! }));
    }
  }
}

// ---- creating and duplicating

export function newNodeId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return "node_" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const topZ = (doc: Doc) => Math.max(0, ...Object.values(doc.nodes).map((n) => n.z));

/** "New group": 400 × 240 centred on the point, named after the count of groups. */
export function newGroup(doc: Doc, at: { x: number; y: number }, parent: string | null = null, id = newNodeId()): Doc {
  const count = Object.values(doc.nodes).filter((n) => n.kind === "group").length;
  const node: CanvasNode = {
    id, kind: "group", parent_id: parent, image_id: null, x: Math.round(at.x - NEW_GROUP.w / 2), y: Math.round(at.y - NEW_GROUP.h / 2),
    w: NEW_GROUP.w, h: NEW_GROUP.h, z: topZ(doc) + 1, name: "Group " + (count + 1), folded: false, data: {},
  };
  return { ...doc, nodes: { ...doc.nodes, [id]: node } };
}

/** ⌘G on a selection: a new group around the items (at their level), their places kept on the board. */
export function wrapInGroup(doc: Doc, ids: readonly string[], id = newNodeId()): Doc {
  const items = ids.filter((i) => doc.nodes[i] && !inShots(doc, i));
  if (items.length === 0) return doc;
  const parent = doc.nodes[items[0]!]!.parent_id;
  const same = items.filter((i) => doc.nodes[i]!.parent_id === parent);
  const boxes = same.map((i) => doc.nodes[i]!);
  const x = Math.min(...boxes.map((b) => b.x)) - PAD;
  const y = Math.min(...boxes.map((b) => b.y)) - HEADER;
  const w = Math.max(...boxes.map((b) => b.x + b.w)) - x + PAD;
  const h = Math.max(...boxes.map((b) => b.y + drawnH(b))) - y + PAD;
  const count = Object.values(doc.nodes).filter((n) => n.kind === "group").length;
  const nodes = { ...doc.nodes };
  nodes[id] = { id, kind: "group", parent_id: parent, image_id: null, x, y, w, h, z: topZ(doc) + 1, name: "Group " + (count + 1), folded: false, data: {} };
  for (const b of boxes) nodes[b.id] = { ...b, parent_id: id, x: b.x - x, y: b.y - y };
  return grow({ ...doc, nodes }, id);
}

// ---- dropping into groups

/** Whether `id` is `of` or lies inside it. */
function within(doc: Doc, id: string, of: ReadonlySet<string>): boolean {
  const seen = new Set<string>();
  for (let n = doc.nodes[id]; n && !seen.has(n.id); n = n.parent_id ? doc.nodes[n.parent_id] : undefined) {
    if (of.has(n.id)) return true;
    seen.add(n.id);
  }
  return false;
}

/**
 * The group a drop at board point (x, y) lands in: the topmost open group drawn there that is
 * not itself moved or inside what moves, and not inside a shot; null for the board.
 */
export function dropTarget(doc: Doc, drawn: readonly { node: CanvasNode; box: Box }[], x: number, y: number, moved: readonly string[]): string | null {
  const carried = new Set(moved);
  for (let i = drawn.length - 1; i >= 0; i--) {
    const { node: n, box } = drawn[i]!;
    if (n.kind !== "group" || n.folded || !doc.nodes[n.id]) continue;
    if (x < box.x || x > box.x + box.w || y < box.y || y > box.y + box.h) continue;
    if (within(doc, n.id, carried) || inShots(doc, n.id)) continue;
    return n.id;
  }
  return null;
}

/**
 * Moves the items by (dx, dy) board units into `target` (null: the top level): each keeps where
 * it is drawn, its place rounded and taken from its new parent, which grows to hold it up to the
 * top level. Shots, what sits in a shot, and a group dropped into itself only move.
 */
export function moveInto(doc: Doc, ids: readonly string[], dx: number, dy: number, target: string | null): Doc {
  const nodes = { ...doc.nodes };
  const origin = target && doc.nodes[target] ? boardBox(doc, target) : { x: 0, y: 0 };
  let z = topZ(doc);
  const regrow: string[] = [];
  for (const id of ids) {
    const n = doc.nodes[id];
    if (!n) continue;
    const stays = n.parent_id === target || inShots(doc, id) || (target !== null && within(doc, target, new Set([id])));
    if (stays) {
      nodes[id] = { ...n, x: Math.round(n.x + dx), y: Math.round(n.y + dy) };
    } else {
      const b = boardBox(doc, id);
      nodes[id] = { ...n, parent_id: target, x: Math.round(b.x + dx - origin.x), y: Math.round(b.y + dy - origin.y), z: ++z };
    }
    if (nodes[id]!.parent_id) regrow.push(id);
  }
  let next: Doc = { ...doc, nodes };
  for (const id of regrow) next = grow(next, id);
  return next;
}

/** Ungroup: the children go up a level where they are drawn; the group goes. */
export function ungroup(doc: Doc, groupId: string): Doc {
  const g = doc.nodes[groupId];
  if (!g || g.kind !== "group") return doc;
  const nodes = { ...doc.nodes };
  for (const k of childrenOf(doc, groupId)) nodes[k.id] = { ...k, parent_id: g.parent_id, x: k.x + g.x, y: k.y + g.y };
  delete nodes[groupId];
  return { ...doc, nodes };
}

export interface Duplicated {
  /** The copies of the selected items. */
  copies: string[];
  /** What they were copied from, in the same order. */
  sources: string[];
}

/**
 * ⌘D: copies of the selected cards and groups (groups with their contents). Copies of the last
 * copies go at the offset the user left between those and their sources; anything else to the
 * right by the selection's width plus 12.
 */
export function duplicate(doc: Doc, ids: readonly string[], last: Duplicated | null, newId: () => string = newNodeId): { doc: Doc; made: Duplicated } {
  const picked = ids.filter((id) => {
    const n = doc.nodes[id];
    return n && (n.kind === "card" || n.kind === "group") && !inShots(doc, id);
  });
  if (picked.length === 0) return { doc, made: { copies: [], sources: [] } };
  let dx: number;
  let dy = 0;
  const again = last && last.copies.length === picked.length && last.copies.every((c) => picked.includes(c)) && last.sources.every((s) => doc.nodes[s]);
  if (again) {
    const c = boardBox(doc, last.copies[0]!);
    const s = boardBox(doc, last.sources[0]!);
    dx = c.x - s.x;
    dy = c.y - s.y;
  } else {
    const boxes = picked.map((id) => boardBox(doc, id));
    dx = Math.max(...boxes.map((b) => b.x + b.w)) - Math.min(...boxes.map((b) => b.x)) + GAP;
  }
  const nodes = { ...doc.nodes };
  let z = topZ(doc);
  const copyTree = (id: string, parent: string | null, top: boolean): string => {
    const n = doc.nodes[id]!;
    const nid = newId();
    nodes[nid] = { ...n, id: nid, parent_id: parent, x: top ? n.x + dx : n.x, y: top ? n.y + dy : n.y, z: ++z, data: structuredClone(n.data) };
    delete (nodes[nid] as Partial<CanvasNode>).canvas_id;
    delete (nodes[nid] as Partial<CanvasNode>).approval;
    for (const k of childrenOf(doc, id)) copyTree(k.id, nid, false);
    return nid;
  };
  const copies = picked.map((id) => copyTree(id, doc.nodes[id]!.parent_id, true));
  let out: Doc = { ...doc, nodes };
  out = refit(out, copies);
  return { doc: out, made: { copies, sources: picked } };
}

// ---- the film canvas

export const FILM_BLOCK_W = 1052;
export const ROW_HEAD = 44;
export const EMPTY_ROW = 28;
export const ROW_GAP = 24;
export const SHOT_TILE = { w: 160, h: 90, label: 20, perRow: 6 } as const;
export const NOTHING_LINE = { w: 320, h: 32 } as const;

export interface SceneDigest {
  id: string;
  code: string;
  title: string;
  /** Whether its canvas shows anything at its top level. */
  content: boolean;
  shots: number;
  groups: number;
}

export type FilmRow =
  | { kind: "empty"; first: string; last: string; ids: string[]; y: number; h: number }
  | { kind: "scene"; scene: SceneDigest; folded: boolean; y: number; h: number };

/** A scene row's height: its head, and unfolded its shots, groups line and padding. */
export function sceneRowHeight(shots: number, groups: number, folded: boolean): number {
  if (folded) return ROW_HEAD;
  const r = Math.ceil(shots / SHOT_TILE.perRow);
  let body = r > 0 ? r * (SHOT_TILE.h + SHOT_TILE.label) + (r - 1) * GAP : 0;
  if (groups > 0) body += 24 + (shots > 0 ? 12 : 0);
  if (shots === 0 && groups === 0) body = 20;
  return ROW_HEAD + body + 16;
}

/** The film canvas's rows in scene order, a run of empty scenes as one row; none when every scene is empty. */
export function filmRows(scenes: readonly SceneDigest[], folded: readonly string[]): { rows: FilmRow[]; h: number; empty: boolean } {
  const rows: FilmRow[] = [];
  let y = 0;
  let run: SceneDigest[] = [];
  const close = () => {
    if (run.length === 0) return;
    rows.push({ kind: "empty", first: run[0]!.code, last: run[run.length - 1]!.code, ids: run.map((s) => s.id), y, h: EMPTY_ROW });
    y += EMPTY_ROW + ROW_GAP;
    run = [];
  };
  for (const s of scenes) {
    if (!s.content) {
      run.push(s);
      continue;
    }
    close();
    const isFolded = folded.includes(s.id);
    const h = sceneRowHeight(s.shots, s.groups, isFolded);
    rows.push({ kind: "scene", scene: s, folded: isFolded, y, h });
    y += h + ROW_GAP;
  }
  close();
  const empty = rows.every((r) => r.kind === "empty");
  if (empty) return { rows: [], h: NOTHING_LINE.h, empty: true };
  return { rows, h: Math.max(0, y - ROW_GAP), empty: false };
}

/** The rows worth drawing: within the visible board, widened by max(400, half the view's height) / zoom. */
export function rowsNear(rows: readonly FilmRow[], blockY: number, view: { y: number; zoom: number; height: number }): FilmRow[] {
  const extra = Math.max(400, view.height / 2) / view.zoom;
  const top = view.y - extra;
  const bottom = view.y + view.height / view.zoom + extra;
  return rows.filter((r) => blockY + r.y + r.h >= top && blockY + r.y <= bottom);
}

/** "3 scenes · nothing placed yet". */
export const nothingPlaced = (count: number) => count + (count === 1 ? " scene" : " scenes") + " · nothing placed yet";

// ---- the shot player

export const PLAY_LIMITS = { min: TIMINGS["play-min"], max: TIMINGS["play-max"] } as const;

/** How long a shot plays, in ms, from its typed seconds: what isn't a number plays the default; always within the limits. */
export function playFor(seconds: unknown, fallback: number = TIMINGS["play-frame"], limits: { min: number; max: number } = PLAY_LIMITS): number {
  const text = typeof seconds === "string" ? seconds.trim().replace(",", ".") : null;
  const n = typeof seconds === "number" ? seconds : text ? Number(text) : NaN;
  const ms = Number.isFinite(n) ? n * 1000 : fallback;
  return Math.min(limits.max, Math.max(limits.min, ms));
}

/** "2.5 s". */
export const secondsText = (ms: number) => (ms / 1000).toFixed(1) + " s";
