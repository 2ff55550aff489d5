// The canvas document as the page holds it, the operations that change it, and the diff that
// finds them.

export type NodeKind = "card" | "group" | "shots" | "shot";

export interface CanvasNode {
  id: string;
  canvas_id?: string;
  kind: NodeKind;
  parent_id: string | null;
  image_id: string | null;
  x: number;
  y: number;
  w: number;
  h: number;
  z: number;
  name: string | null;
  folded: boolean;
  data: Record<string, unknown>;
  approval?: unknown;
}

export interface CanvasNote {
  id: string;
  canvas_id: string | null;
  node_id: string | null;
  image_id: string | null;
  x: number;
  y: number;
  text: string;
  author: string;
  author_id: string | null;
  mine: boolean;
  photo_url: string | null;
  done_at: string | null;
  created_at: string;
  updated_at: string;
  parent_id?: string | null;
  replies?: unknown[];
  unread?: boolean;
}

export interface Doc {
  nodes: Record<string, CanvasNode>;
  notes: Record<string, CanvasNote>;
}

const NODE_FIELDS = ["parent_id", "image_id", "x", "y", "w", "h", "z", "name", "folded", "data"] as const;
type NodeField = (typeof NODE_FIELDS)[number];

export interface NewNote {
  id: string;
  image_id: string | null;
  node_id: string | null;
  x: number;
  y: number;
  text: string;
  author: string;
  created_at: string;
  done_at?: string;
}

export interface NoteSet {
  node_id?: string | null;
  image_id?: string | null;
  x?: number;
  y?: number;
  text?: string;
  done?: boolean;
}

export type Op =
  | { op: "create"; node: Omit<CanvasNode, "canvas_id" | "approval"> }
  | { op: "update"; id: string; set: Partial<Pick<CanvasNode, NodeField>> }
  | { op: "delete"; id: string }
  | { op: "note_create"; note: NewNote }
  | { op: "note_update"; id: string; set: NoteSet }
  | { op: "note_delete"; id: string };

/** Authors of new notes, kept beside the operations for the local copy only. */
export type Authors = Map<string, Pick<CanvasNote, "author" | "author_id" | "mine" | "photo_url">>;

/** Equal as values: object keys in any order, arrays in order. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((v, i) => sameValue(v, bb[i]));
  }
  const ak = Object.keys(a);
  const bo = b as Record<string, unknown>;
  if (ak.length !== Object.keys(bo).length) return false;
  return ak.every((k) => Object.prototype.hasOwnProperty.call(bo, k) && sameValue((a as Record<string, unknown>)[k], bo[k]));
}

function depth(doc: Doc, id: string): number {
  let d = 0;
  const seen = new Set<string>();
  for (let at = doc.nodes[id]?.parent_id; at && doc.nodes[at] && !seen.has(at); at = doc.nodes[at]!.parent_id) {
    seen.add(at);
    d++;
  }
  return d;
}

const byDepth = (doc: Doc, ids: string[], deepestFirst = false) =>
  ids
    .map((id) => [id, depth(doc, id)] as const)
    .sort((a, b) => (deepestFirst ? b[1] - a[1] : a[1] - b[1]))
    .map(([id]) => id);

function created(n: CanvasNode): Op {
  const { id, kind, parent_id, image_id, x, y, w, h, z, name, folded, data } = n;
  return { op: "create", node: { id, kind, parent_id, image_id, x, y, w, h, z, name, folded, data } };
}

/** The operations that turn `from` into `to`, and the authors of the notes it creates. */
export function diff(from: Doc, to: Doc): { ops: Op[]; authors: Authors } {
  const ops: Op[] = [];
  const authors: Authors = new Map();
  const added = Object.keys(to.nodes).filter((id) => !from.nodes[id]);
  for (const id of byDepth(to, added)) ops.push(created(to.nodes[id]!));
  // A node the change left as it was is the same object: only the others are compared.
  const kept = Object.keys(to.nodes).filter((id) => from.nodes[id] && from.nodes[id] !== to.nodes[id]);
  for (const id of byDepth(to, kept)) {
    const a = from.nodes[id]!;
    const b = to.nodes[id]!;
    const set: Record<string, unknown> = {};
    for (const f of NODE_FIELDS) if (!sameValue(a[f], b[f])) set[f] = b[f];
    if (Object.keys(set).length > 0) ops.push({ op: "update", id, set });
  }
  for (const [id, b] of Object.entries(to.notes)) {
    const a = from.notes[id];
    if (!a) {
      const note: NewNote = { id, image_id: b.image_id, node_id: b.node_id, x: b.x, y: b.y, text: b.text, author: b.author, created_at: b.created_at };
      if (b.done_at) note.done_at = b.done_at;
      ops.push({ op: "note_create", note });
      authors.set(id, { author: b.author, author_id: b.author_id, mine: b.mine, photo_url: b.photo_url });
      continue;
    }
    const set: NoteSet = {};
    if (a.node_id !== b.node_id || a.image_id !== b.image_id) {
      set.node_id = b.node_id;
      set.image_id = b.image_id;
    }
    if (a.x !== b.x) set.x = b.x;
    if (a.y !== b.y) set.y = b.y;
    if (a.text !== b.text) set.text = b.text;
    if (Boolean(a.done_at) !== Boolean(b.done_at)) set.done = Boolean(b.done_at);
    if (Object.keys(set).length > 0) ops.push({ op: "note_update", id, set });
  }
  for (const id of Object.keys(from.notes)) if (!to.notes[id]) ops.push({ op: "note_delete", id });
  const gone = Object.keys(from.nodes).filter((id) => !to.nodes[id]);
  for (const id of byDepth(from, gone, true)) ops.push({ op: "delete", id });
  return { ops, authors };
}

const now = () => new Date().toISOString();

/** The document after the operations, as the core would make it. */
export function applyOps(doc: Doc, ops: readonly Op[], canvasId: string, authors: Authors = new Map()): Doc {
  const nodes = { ...doc.nodes };
  const notes = { ...doc.notes };
  for (const o of ops) {
    switch (o.op) {
      case "create": {
        const n = o.node;
        nodes[n.id] = {
          id: n.id, canvas_id: canvasId, kind: n.kind, parent_id: n.parent_id ?? null, image_id: n.image_id ?? null,
          x: n.x ?? 0, y: n.y ?? 0, w: n.w ?? 0, h: n.h ?? 0, z: n.z ?? 0, name: n.name ?? null, folded: n.folded ?? false,
          data: n.data ?? {},
        };
        break;
      }
      case "update":
        if (nodes[o.id]) nodes[o.id] = { ...nodes[o.id]!, ...o.set };
        break;
      case "delete":
        delete nodes[o.id];
        break;
      case "note_create": {
        const n = o.note;
        const who = authors.get(n.id) ?? { author: "you", author_id: null, mine: true, photo_url: null };
        const at = n.created_at || now();
        notes[n.id] = {
          id: n.id, canvas_id: n.image_id ? null : canvasId, node_id: n.node_id, image_id: n.image_id, x: n.x, y: n.y,
          text: n.text.trim(), ...who, done_at: n.done_at ?? null, created_at: at, updated_at: at,
        };
        break;
      }
      case "note_update": {
        const old = notes[o.id];
        if (!old) break;
        const n = { ...old, updated_at: now() };
        if ("node_id" in o.set || "image_id" in o.set) {
          n.node_id = o.set.node_id ?? null;
          n.image_id = o.set.image_id ?? null;
          n.canvas_id = n.image_id ? null : canvasId;
        }
        if (o.set.x !== undefined) n.x = o.set.x;
        if (o.set.y !== undefined) n.y = o.set.y;
        if (o.set.text !== undefined) n.text = o.set.text.trim();
        if (o.set.done !== undefined) n.done_at = o.set.done ? (old.done_at ?? now()) : null;
        notes[o.id] = n;
        break;
      }
      case "note_delete":
        delete notes[o.id];
        break;
    }
  }
  return { nodes, notes };
}

/** Who is asking: the role in the film (undefined when unknown) and the user's name. */
export interface Who {
  role: string | undefined;
  name: string | undefined;
}

const isMine = (n: CanvasNote | undefined, who: Who) => !!n && (n.mine || (who.name !== undefined && n.author === who.name));

/** Whether the user may send these operations, judged against the document they change. */
export function allowed(ops: readonly Op[], doc: Doc, who: Who): boolean {
  const viewer = who.role === "viewer";
  return ops.every((o) => {
    switch (o.op) {
      case "note_create":
        return true;
      case "create":
      case "update":
      case "delete":
        return !viewer;
      case "note_delete":
        return isMine(doc.notes[o.id], who) || who.role === undefined || who.role === "owner" || who.role === "admin";
      case "note_update": {
        const mine = isMine(doc.notes[o.id], who);
        if (o.set.text !== undefined && !mine) return false;
        const rest = Object.keys(o.set).some((k) => k !== "text");
        return !rest || !viewer || mine;
      }
    }
  });
}

/** The document of a core answer, by id. */
export function docOf(nodes: readonly CanvasNode[], notes: readonly CanvasNote[]): Doc {
  return {
    nodes: Object.fromEntries(nodes.map((n) => [n.id, n])),
    notes: Object.fromEntries(notes.filter((n) => !n.parent_id).map((n) => [n.id, n])),
  };
}
