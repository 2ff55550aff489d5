// One open canvas: the document as last read with the user's edits applied at once, the send
// chain that brings them to the core one batch at a time, the undo history, and the person's
// view state of the canvas.
import { ops as commands } from "../../commands";
import { failureText, userSentence } from "../../commands/sentence";
import { applyOps, allowed, diff, docOf, type Authors, type CanvasNode, type CanvasNote, type Doc, type Op, type Who } from "./doc";

export const UNDO_STEPS = 200;
export const KEPT_OP_IDS = 200;
export const STATE_DELAY = 400;
export const BUSY_RETRY = 500;
export const BUSY_SENTENCE = "Couldn't save that: your data is busy. Try again in a moment.";

export interface View {
  x: number;
  y: number;
  zoom: number;
}

export type Sel = readonly string[];

export interface Entry {
  fwd: Op[];
  back: Op[];
  selBefore: Sel;
  selAfter: Sel;
  rev: number;
  authors?: Authors;
}
/** An action that is not a canvas operation, undone by its own means. */
export interface ForeignEntry {
  lib: { undo: () => Promise<unknown>; redo: () => Promise<unknown> };
}
export type UndoEntry = Entry | ForeignEntry;

export interface Image {
  id: string;
  liked: boolean;
  liked_at: string | null;
  scene_id: string | null;
  [field: string]: unknown;
}

export interface Flags {
  renaming: string | null;
  drawer: string | null;
  noting: boolean;
  openNote: string | null;
  draft: unknown;
  notesHidden: boolean;
  showDone: boolean;
  pixelGrid: boolean;
  shake: string | null;
  live: boolean;
  playing: boolean;
  comparing: boolean;
  hover: string | null;
  spaceHeld: boolean;
}

export const FRESH_FLAGS: Flags = {
  renaming: null, drawer: null, noting: false, openNote: null, draft: null, notesHidden: false, showDone: false,
  pixelGrid: true, shake: null, live: false, playing: false, comparing: false, hover: null, spaceHeld: false,
};

export interface CanvasState extends Flags {
  projectId: string;
  sceneId: string | null;
  here: string[];
  has: { inbox: boolean; shots: boolean };
  canvasId: string | null;
  loaded: boolean;
  revision: number;
  doc: Doc;
  images: Record<string, Image>;
  scenes: unknown[];
  state: Record<string, unknown>;
  view: View;
  sel: Sel;
  past: UndoEntry[];
  future: UndoEntry[];
  who: Who;
}

/** A canvas event as the core sends it. */
export interface CanvasEvent {
  type: string;
  project_id?: string;
  canvas_id?: string | null;
  op_id?: string | null;
  [field: string]: unknown;
}

export interface StoreDeps {
  /** Shows one error sentence. */
  say: (text: string) => void;
  now?: () => number;
}

let counter = 0;
const base36 = (n: number) => n.toString(36);

/** An operation id: the time in base 36, the page's running count, 6 random characters. */
export function newOpId(now = Date.now()): string {
  let rand = "";
  for (let i = 0; i < 6; i++) rand += base36(Math.floor(Math.random() * 36));
  return `${base36(now)}-${++counter}-${rand}`;
}

const isBusy = (failure: unknown) => {
  const t = failureText(failure);
  return t.includes("Your data is busy") || /database (table )?is (locked|busy)/i.test(t);
};

const isForeign = (e: UndoEntry): e is ForeignEntry => "lib" in e;

type Kind = "commit" | "quiet" | "undo" | "redo";

interface Batch {
  ops: Op[];
  kind: Kind;
  entry?: Entry;
}

interface CanvasAnswer {
  id: string;
  revision: number;
  state: Record<string, unknown> | null;
  nodes: CanvasNode[];
  notes: CanvasNote[];
  inbox?: string[];
  images?: Image[];
  scenes?: unknown[] | null;
}

export class CanvasStore {
  private s: CanvasState;
  private readonly watchers = new Set<() => void>();
  private readonly opIds: string[] = [];
  // The send chain.
  private chain: Promise<void> = Promise.resolve();
  private pending = 0;
  private burstFailed = false;
  private burstShown = false;
  private reloadAfter = false;
  private sent = 0;
  // Loads.
  private loadNo = 0;
  private reloadDue = false;
  // View state.
  private pendingKeys = new Set<string>();
  private inFlightKeys = new Set<string>();
  private stateTimer: ReturnType<typeof setTimeout> | undefined;
  private stateSend: Promise<void> = Promise.resolve();

  constructor(
    readonly key: string,
    projectId: string,
    sceneId: string | null,
    private readonly deps: StoreDeps,
  ) {
    this.s = {
      ...FRESH_FLAGS, projectId, sceneId, here: [], has: { inbox: false, shots: false }, canvasId: null, loaded: false,
      revision: 0, doc: { nodes: {}, notes: {} }, images: {}, scenes: [], state: {}, view: { x: 0, y: 0, zoom: 1 },
      sel: [], past: [], future: [], who: { role: undefined, name: undefined },
    };
  }

  get state(): CanvasState {
    return this.s;
  }

  /** Tells `watcher` after every change; answers the unsubscribe. */
  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  patch(partial: Partial<CanvasState>): void {
    this.s = { ...this.s, ...partial };
    for (const w of [...this.watchers]) w();
  }

  isMine(opId: string | null | undefined): boolean {
    return typeof opId === "string" && this.opIds.includes(opId);
  }

  /** Whether batches are waiting or in flight. */
  get busy(): boolean {
    return this.pending > 0;
  }

  // ---- edits

  select(ids: Sel): void {
    this.patch({ sel: ids });
  }

  commit(newDoc: Doc, selection: Sel = this.s.sel): void {
    this.change(newDoc, selection, "commit");
  }

  quiet(newDoc: Doc, selection: Sel = this.s.sel): void {
    this.change(newDoc, selection, "quiet");
  }

  private change(newDoc: Doc, selection: Sel, kind: "commit" | "quiet"): void {
    const old = this.s.doc;
    const { ops: fwd, authors } = diff(old, newDoc);
    if (fwd.length === 0 || !allowed(fwd, old, this.s.who)) return this.select(selection);
    const shown = applyOps(old, fwd, this.s.canvasId ?? "", authors);
    const images = this.likeNewCards(fwd);
    // Sent before the change is shown: the watchers' work would hold the write up.
    if (kind === "quiet") {
      this.send({ ops: fwd, kind });
      this.patch({ doc: shown, sel: selection, images });
      return;
    }
    const entry: Entry = { fwd, back: diff(newDoc, old).ops, selBefore: this.s.sel, selAfter: selection, rev: this.s.revision, authors };
    this.send({ ops: fwd, kind, entry });
    this.patch({ doc: shown, sel: selection, images, past: [...this.s.past, entry].slice(-UNDO_STEPS), future: [] });
  }

  private likeNewCards(fwd: readonly Op[]): Record<string, Image> {
    let images = this.s.images;
    const at = new Date().toISOString();
    for (const o of fwd) {
      const id = o.op === "create" && o.node.kind === "card" ? o.node.image_id : null;
      const img = id ? images[id] : undefined;
      if (id && img && !img.liked) images = { ...images, [id]: { ...img, liked: true, liked_at: at } };
    }
    return images;
  }

  /** Keeps an action that is not a canvas operation in the history. */
  record(undo: () => Promise<unknown>, redo: () => Promise<unknown>): void {
    this.patch({ past: [...this.s.past, { lib: { undo, redo } }].slice(-UNDO_STEPS), future: [] });
  }

  undo(): Promise<void> {
    return this.step("undo");
  }

  redo(): Promise<void> {
    return this.step("redo");
  }

  private async step(kind: "undo" | "redo"): Promise<void> {
    if (this.s.who.role === "viewer") return;
    const from = kind === "undo" ? this.s.past : this.s.future;
    const entry = from[from.length - 1];
    if (!entry) return;
    const rest = from.slice(0, -1);
    const to = kind === "undo" ? this.s.future : this.s.past;
    const stacks = (f: UndoEntry[], t: UndoEntry[]) => (kind === "undo" ? { past: f, future: t } : { past: t, future: f });
    if (isForeign(entry)) {
      this.patch(stacks(rest, [...to, entry]));
      try {
        await entry.lib[kind]();
      } catch (failure) {
        this.deps.say(userSentence(failure));
        this.dropEntry(entry);
      }
      return;
    }
    const opsOut = kind === "undo" ? entry.back : entry.fwd;
    const doc = applyOps(this.s.doc, opsOut, this.s.canvasId ?? "", entry.authors);
    this.patch({ doc, sel: kind === "undo" ? entry.selBefore : entry.selAfter, ...stacks(rest, [...to, entry]) });
    this.send({ ops: opsOut, kind, entry });
  }

  private dropEntry(entry: UndoEntry): void {
    this.patch({ past: this.s.past.filter((e) => e !== entry), future: this.s.future.filter((e) => e !== entry) });
  }

  // A busy undo goes back where it came from, to be tried again.
  private moveBack(entry: Entry, kind: "undo" | "redo"): void {
    const past = this.s.past.filter((e) => e !== entry);
    const future = this.s.future.filter((e) => e !== entry);
    this.patch(kind === "undo" ? { past: [...past, entry], future } : { past, future: [...future, entry] });
  }

  // ---- the send chain

  private send(batch: Batch): void {
    // The first of a burst goes out at once, in the task of the edit, ahead of its render.
    const first = this.pending === 0;
    this.pending++;
    this.sent++;
    const opId = newOpId(this.deps.now?.() ?? Date.now());
    this.opIds.push(opId);
    if (this.opIds.length > KEPT_OP_IDS) this.opIds.splice(0, this.opIds.length - KEPT_OP_IDS);
    const delivered = first ? this.deliver(batch, opId) : this.chain.then(() => this.deliver(batch, opId));
    this.chain = delivered.finally(() => this.settled());
  }

  private async deliver(batch: Batch, opId: string): Promise<void> {
    if (this.burstFailed) return this.failed(batch, undefined, true);
    const base = batch.kind === "undo" || batch.kind === "redo" ? (batch.entry?.rev ?? null) : null;
    const apply = () => commands.canvasApply(this.s.projectId, this.s.canvasId, batch.ops, opId, base) as Promise<number>;
    try {
      let revision: number;
      try {
        revision = await apply();
      } catch (failure) {
        if (!isBusy(failure)) throw failure;
        await new Promise((r) => setTimeout(r, BUSY_RETRY));
        revision = await apply();
      }
      if (batch.entry) batch.entry.rev = revision;
      if (revision > this.s.revision) this.patch({ revision });
    } catch (failure) {
      this.failed(batch, failure, false);
    }
  }

  private failed(batch: Batch, failure: unknown, skipped: boolean): void {
    const busy = skipped || isBusy(failure);
    this.burstFailed = true;
    this.reloadAfter = true;
    const loud = !skipped || batch.kind !== "quiet";
    if (loud && !this.burstShown) {
      this.burstShown = true;
      this.deps.say(busy ? BUSY_SENTENCE : userSentence(failure));
    }
    const entry = batch.entry;
    if (!entry) return;
    if (batch.kind === "commit") this.dropEntry(entry);
    else if (busy) this.moveBack(entry, batch.kind as "undo" | "redo");
    else this.dropEntry(entry);
  }

  private settled(): void {
    this.pending--;
    if (this.pending > 0) return;
    this.burstFailed = false;
    this.burstShown = false;
    const reload = this.reloadAfter || this.reloadDue;
    this.reloadAfter = false;
    this.reloadDue = false;
    if (reload) void this.load();
  }

  /** Resolves when every batch made so far has been answered. */
  async idle(): Promise<void> {
    while (this.pending > 0) await this.chain;
  }

  // ---- loading

  async load(): Promise<void> {
    if (this.pending > 0) {
      this.reloadDue = true;
      return;
    }
    const no = ++this.loadNo;
    const sentBefore = this.sent;
    let answer: CanvasAnswer;
    try {
      answer = (await commands.canvasGet(this.s.projectId, this.s.sceneId)) as CanvasAnswer;
    } catch (failure) {
      if (no === this.loadNo) this.deps.say(userSentence(failure));
      return;
    }
    if (no !== this.loadNo) return;
    if (this.sent !== sentBefore || this.pending > 0) {
      if (this.pending > 0) this.reloadDue = true;
      else void this.load();
      return;
    }
    this.show(answer);
  }

  private show(a: CanvasAnswer): void {
    const saved = a.state ?? {};
    const local = new Set([...this.pendingKeys, ...this.inFlightKeys]);
    const state: Record<string, unknown> = { ...saved };
    for (const k of local) {
      if (k in this.s.state) state[k] = this.s.state[k];
      else delete state[k];
    }
    const savedView = saved.view as View | undefined;
    const keepView = this.s.loaded || local.has("view") || !savedView;
    const doc = docOf(a.nodes, a.notes);
    const exists = (id: string) =>
      id.startsWith("note:") ? !!doc.notes[id.slice(5)] : id.startsWith("inbox:") ? (a.inbox ?? []).includes(id.slice(6)) : !!doc.nodes[id];
    const images: Record<string, Image> = {};
    for (const img of a.images ?? []) images[img.id] = img;
    this.patch({
      canvasId: a.id, loaded: true, revision: Math.max(a.revision, 0), scenes: a.scenes ?? [], images, doc, state,
      view: keepView ? this.s.view : savedView, sel: this.s.sel.filter(exists),
    });
    if (this.pendingKeys.size > 0) this.scheduleState();
  }

  /** Whether an event asks this canvas to load again. */
  wantsReload(event: CanvasEvent, isFilmCanvas: boolean): boolean {
    if (event.type === "canvas_changed") {
      if (this.isMine(event.op_id)) return false;
      const named = event.canvas_id;
      if (named && named === this.s.canvasId) return true;
      return !named || isFilmCanvas;
    }
    if (event.type === "scenes_changed") return isFilmCanvas || this.s.here.length > 1;
    return false;
  }

  // ---- the view state

  setView(view: View): void {
    this.patch({ view });
    this.setState({ view });
  }

  setState(patch: Record<string, unknown>): void {
    const state = { ...this.s.state };
    for (const [k, v] of Object.entries(patch)) {
      if (v === undefined || v === null) delete state[k];
      else state[k] = v;
      this.pendingKeys.add(k);
    }
    this.patch({ state });
    this.scheduleState();
  }

  private scheduleState(): void {
    clearTimeout(this.stateTimer);
    this.stateTimer = setTimeout(() => void this.flushState(), STATE_DELAY);
  }

  /** Sends the pending keys; resolves when they and any send before them are answered. */
  flushState(): Promise<void> {
    clearTimeout(this.stateTimer);
    this.stateTimer = undefined;
    const { canvasId, projectId } = this.s;
    if (this.pendingKeys.size === 0 || !canvasId) return this.stateSend;
    const keys = [...this.pendingKeys];
    this.pendingKeys.clear();
    for (const k of keys) this.inFlightKeys.add(k);
    const state = Object.fromEntries(keys.map((k) => [k, this.s.state[k] ?? null]));
    const before = this.stateSend;
    const send = (async () => {
      await before;
      try {
        await commands.canvasSetState(projectId, canvasId, state);
      } catch {
        for (const k of keys) this.pendingKeys.add(k);
      } finally {
        for (const k of keys) this.inFlightKeys.delete(k);
      }
    })();
    this.stateSend = send;
    return send;
  }

  /** Opening the canvas: fresh interaction flags, then a load. */
  open(): Promise<void> {
    this.patch({ ...FRESH_FLAGS });
    return this.load();
  }

  // ---- reading

  /** Liked pictures of the scenes in `here` that no node shows, newest like first. */
  inbox(): Image[] {
    const here = new Set(this.s.here);
    const shown = new Set(Object.values(this.s.doc.nodes).map((n) => n.image_id));
    return Object.values(this.s.images)
      .filter((i) => i.liked && i.scene_id !== null && here.has(i.scene_id) && !shown.has(i.id))
      .sort((a, b) => ((b.liked_at ?? "") < (a.liked_at ?? "") ? -1 : (b.liked_at ?? "") > (a.liked_at ?? "") ? 1 : a.id < b.id ? 1 : -1));
  }
}
