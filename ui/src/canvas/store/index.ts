// The page's canvas stores: one per film and scene (or ":film"), made on first use, flushed
// when the page loses sight of them, dropped with their film window.
import { useSyncExternalStore } from "react";
import { ops } from "../../commands";
import { listen, type Source } from "../../cache";
import { onQuitSave } from "../../shell/quit";
import { useUi } from "../../ui/store";
import { CanvasStore, type CanvasState } from "./store";

export { CanvasStore, FRESH_FLAGS, UNDO_STEPS, KEPT_OP_IDS, STATE_DELAY, BUSY_RETRY, BUSY_SENTENCE, newOpId } from "./store";
export type { CanvasState, CanvasEvent, Entry, ForeignEntry, UndoEntry, Image, View, Sel, Flags, StoreDeps } from "./store";
export { diff, applyOps, allowed, sameValue, docOf } from "./doc";
export type { CanvasNode, CanvasNote, Doc, Op, NodeKind, Who } from "./doc";

const stores = new Map<string, CanvasStore>();

export const storeKey = (projectId: string, sceneId: string | null) => projectId + ":" + (sceneId ?? "film");

const say = (text: string) => useUi.getState().say(text, "error");

/** The store of one canvas, made (and told the user's role) on first use. */
export function canvasStore(projectId: string, sceneId: string | null): CanvasStore {
  const key = storeKey(projectId, sceneId);
  let s = stores.get(key);
  if (!s) {
    s = new CanvasStore(key, projectId, sceneId, { say });
    stores.set(key, s);
    installFlushes();
    const made = s;
    (ops.projectAccess(projectId) as Promise<{ role?: string }>).then(
      (a) => made.patch({ who: { ...made.state.who, role: a.role } }),
      () => {},
    );
    if (sceneId !== null) {
      (ops.listScenes(projectId) as Promise<SceneRow[]>).then((scenes) => made.patch(feeds(scenes, sceneId)), () => {});
    }
  }
  return s;
}

interface SceneRow {
  id: string;
  kind: string;
  parent_id: string | null;
}

/** The scenes whose liked pictures feed a canvas's Inbox, and what the canvas has. */
export function feeds(scenes: readonly SceneRow[], sceneId: string): Pick<CanvasState, "here" | "has"> {
  const s = scenes.find((x) => x.id === sceneId);
  if (s?.kind === "scene") return { here: [s.id], has: { inbox: true, shots: true } };
  if (s?.kind === "asset") {
    const variants = scenes.filter((x) => x.parent_id === s.id && x.kind === "variant").map((x) => x.id);
    return { here: [s.id, ...variants], has: { inbox: true, shots: false } };
  }
  return { here: [], has: { inbox: false, shots: false } };
}

/** Drops the stores of a film whose window closed, after saving their view state. */
export function dropStores(projectId: string): Promise<void> {
  const gone = [...stores.values()].filter((s) => s.key.startsWith(projectId + ":"));
  for (const s of gone) stores.delete(s.key);
  return Promise.allSettled(gone.map((s) => s.flushState())).then(() => {});
}

export function flushAll(): Promise<void> {
  return Promise.allSettled([...stores.values()].map((s) => s.flushState())).then(() => {});
}

// The film window closes when the page leaves its film (home, or another film): its canvases'
// stores go with it, their history and the role they read included.
let followed: (() => void) | null = null;
function followFilmWindow(): void {
  if (followed) return;
  let film = useUi.getState().projectId;
  followed = useUi.subscribe((u) => {
    if (u.projectId === film) return;
    const left = film;
    film = u.projectId;
    if (left) void dropStores(left);
  });
}

let installed = false;
function installFlushes(): void {
  followFilmWindow();
  if (installed || typeof window === "undefined") return;
  installed = true;
  const flush = () => void flushAll();
  window.addEventListener("blur", flush);
  window.addEventListener("pagehide", flush);
  document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && flush());
  onQuitSave(flushAll);
}

/** A component's view of a store, re-rendered on every change. */
export function useCanvas(store: CanvasStore): CanvasState {
  return useSyncExternalStore(
    (cb) => store.subscribe(cb),
    () => store.state,
  );
}

export const RELOAD_DELAY = 60;

/**
 * Reloads a store on the events that ask for it: 60 ms after the last of a burst, at once after
 * a resync. Answers the unsubscribe.
 */
export function followReloads(store: CanvasStore, isFilmCanvas: boolean, source?: Source): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stop: (() => void) | undefined;
  let gone = false;
  void listen((event) => {
    if (event.type === "resync") {
      clearTimeout(timer);
      void store.load();
      return;
    }
    if (event.project_id !== store.state.projectId || !store.wantsReload(event, isFilmCanvas)) return;
    clearTimeout(timer);
    timer = setTimeout(() => void store.load(), RELOAD_DELAY);
  }, source).then((unlisten) => (gone ? unlisten() : (stop = unlisten)));
  return () => {
    gone = true;
    clearTimeout(timer);
    stop?.();
  };
}
