// The canvas view: a camera over one canvas store's board, the cards' pictures drawn by the
// renderer and a layer of page elements above them (frames, labels, pins, the tool bar), turning
// pointer, key, drop and paste input into commits to the store.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import "./view.css";
import { ops } from "../../commands";
import { cache, useQuery } from "../../cache";
import { editable, takenByDialog } from "../../shell/guards";
import { openMenu, sayFailure, type MenuItem } from "../../shell/hud";
import { takeRefused } from "../../shell/refusals";
import { find, WORK } from "../../shortcuts";
import { GESTURES, MOTION, FILM_TAB, canvasGesture, useUi } from "../../ui";
import { CursorLayer, type Camera as CursorCamera } from "../../people";
import { canvasStore, followReloads, useCanvas } from "../store";
import type { CanvasNode, Doc } from "../store/doc";
import type { Image } from "../store/store";
import * as act from "./actions";
import { around, fitBox, toBoard, toScreen, zoomAround, zoomStepped } from "./camera";
import { FilmCanvas, filmBlockBox } from "./FilmCanvas";
import { Drawer } from "./Drawers";
import { NoteLayer } from "./Notes";
import { Player } from "./Player";
import { Tile } from "./Tile";
import { ARRANGE_LABELS, clampZoom, dropTarget, type Arrange, type Duplicated } from "./layout";
import { pictureOf, startDrawing, type Drawing } from "./pictures";
import type { Picture } from "../render";

const TAP = 250;

// Keeps the pointer's moves coming here when it leaves the view; a pointer the browser doesn't know (a synthetic one) has none.
const capture = (e: ReactPointerEvent<HTMLDivElement>) => {
  try {
    e.currentTarget.setPointerCapture(e.pointerId);
  } catch {
    // Nothing to keep.
  }
};
const VIEWER_KEYS = new Set([
  "pan", "fit", "fit-selection", "actual-size", "zoom-in", "zoom-out", "inbox", "shots", "notes", "pixel-grid", "cursors", "dot-grid",
  "play", "shortcuts", "select-all", "select-children", "select-parent", "note", "compare", "escape",
]);

type Gesture =
  | { kind: "pan"; x: number; y: number; view: { x: number; y: number; zoom: number } }
  | { kind: "move"; x: number; y: number; ids: string[]; moved: boolean; sent?: { dx: number; dy: number } }
  | { kind: "marquee"; x: number; y: number; bx: number; by: number; additive: boolean; moved: boolean }
  | { kind: "inbox"; ids: string[]; x: number; y: number; moved: boolean; drawer: DOMRect | null };

interface Glide {
  from: { x: number; y: number };
  start: number;
  ms: number;
}

function useSize(ref: React.RefObject<HTMLElement | null>): { width: number; height: number } {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return size;
}

/** The canvas of a scene, an asset, or (`scene` the film tab) the film canvas. */
export function CanvasView({ film, scene, commitEveryMove = false }: { film: string; scene: string; /** The benchmark's reference: a drag commits on every move. */ commitEveryMove?: boolean }) {
  const sceneId = scene === FILM_TAB ? null : scene;
  const store = useMemo(() => canvasStore(film, sceneId), [film, sceneId]);
  const s = useCanvas(store);
  const root = useRef<HTMLDivElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const size = useSize(root);
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const gestureRef = useRef<Gesture | null>(null);
  gestureRef.current = gesture;
  const gestureOn = gesture !== null;
  useLayoutEffect(() => (gestureOn ? canvasGesture.begin() : undefined), [gestureOn]);
  // A drag's offset in board units and what it carries: kept out of React, a move only shifts the
  // carried items' page elements and pictures.
  const offset = useRef<{ dx: number; dy: number } | null>(null);
  const carrying = useRef<{ ids: Set<string>; els: HTMLElement[] } | null>(null);
  const [marquee, setMarquee] = useState<{ x: number; y: number; w: number; h: number } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [draft, setDraft] = useState<{ x: number; y: number; node: CanvasNode | null } | null>(null);
  const [comparing, setComparing] = useState<Image[] | null>(null);
  const [playing, setPlaying] = useState<number | null>(null);
  const [glides, setGlides] = useState<Map<string, Glide>>(new Map());
  const [, tick] = useState(0);
  const lastDuplicate = useRef<Duplicated | null>(null);
  const drawing = useRef<Drawing | null>(null);
  // Whether this view's slot shows (a canvas stays mounted while its tab shows another view).
  const shown = useRef(false);
  const space = useRef<{ down: number; panned: boolean } | null>(null);
  const local = useRef(false);
  const shownDoc = useRef<Doc>(s.doc);
  const viewer = s.who.role === "viewer";
  const isFilm = sceneId === null;
  const view = s.view;

  useEffect(() => {
    void store.open();
    const off = followReloads(store, isFilm);
    return () => {
      off();
      void store.flushState();
    };
  }, [store, isFilm]);

  // The renderer is the page's one: it follows the canvas on screen.
  useEffect(() => {
    let gone = false;
    if (!host.current) return;
    void startDrawing(host.current).then((d) => {
      if (gone) d?.destroy();
      else {
        drawing.current = d;
        if (shown.current) d?.show();
      }
      tick((n) => n + 1);
    });
    return () => {
      gone = true;
      drawing.current?.destroy();
      drawing.current = null;
    };
  }, []);

  const ctx: act.Ctx = useMemo(
    () => ({
      store,
      film,
      centre: () => toBoard(store.state.view, (root.current?.clientWidth ?? 0) / 2, (root.current?.clientHeight ?? 0) / 2),
      rename: (id: string) => setRenaming(id),
      lastDuplicate,
    }),
    [store, film],
  );
  const commitLocal = useCallback(<T,>(f: () => T): T => {
    local.current = true;
    try {
      return f();
    } finally {
      queueMicrotask(() => (local.current = false));
    }
  }, []);

  // A reload that moved items: refused ones glide back from where the user put them, others move at the base pace.
  useLayoutEffect(() => {
    const before = shownDoc.current;
    shownDoc.current = s.doc;
    if (local.current || before === s.doc) return;
    const now = performance.now();
    const next = new Map<string, Glide>();
    for (const n of Object.values(s.doc.nodes)) {
      const was = before.nodes[n.id];
      if (!was || (was.x === n.x && was.y === n.y)) continue;
      next.set(n.id, { from: { x: was.x - n.x, y: was.y - n.y }, start: now, ms: takeRefused(n.id) ? MOTION.springs.smooth * 1000 : MOTION.base });
    }
    if (next.size) setGlides(next);
  }, [s.doc]);
  useEffect(() => {
    if (!glides.size) return;
    let frame = requestAnimationFrame(function step() {
      const now = performance.now();
      if ([...glides.values()].every((g) => now - g.start >= g.ms)) return setGlides(new Map());
      tick((n) => n + 1);
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [glides]);

  const sel = useMemo(() => new Set(s.sel), [s.sel]);
  // Where each drawn item is now: the document, the drag's offset, the glides.
  const items = useMemo(() => act.drawnItems(s.doc), [s.doc]);
  const now = performance.now();
  const shift = (id: string, box: { x: number; y: number; w: number; h: number }, chain: string[]) => {
    let { x, y } = box;
    for (const c of chain) {
      const g = glides.get(c);
      if (!g) continue;
      const t = Math.min(1, (now - g.start) / g.ms);
      const ease = 1 - (1 - t) * (1 - t) * (1 - t);
      x += g.from.x * (1 - ease);
      y += g.from.y * (1 - ease);
    }
    void id;
    return x === box.x && y === box.y ? box : { ...box, x, y };
  };
  const chains = useMemo(() => {
    const m = new Map<string, string[]>();
    for (const { node } of items) m.set(node.id, [node.id, ...(node.parent_id ? (m.get(node.parent_id) ?? []) : [])]);
    return m;
  }, [items]);
  const placed = glides.size ? items.map((it) => ({ ...it, box: shift(it.node.id, it.box, chains.get(it.node.id) ?? [it.node.id]) })) : items;

  // Only what lies within a screen of the view is drawn, page elements and pictures alike.
  const near = (() => {
    const w = (size.width || 1) / view.zoom;
    const h = (size.height || 1) / view.zoom;
    const x0 = view.x - w;
    const y0 = view.y - h;
    const x1 = view.x + 2 * w;
    const y1 = view.y + 2 * h;
    return placed.filter((p) => sel.has(p.node.id) || (p.box.x < x1 && p.box.x + p.box.w > x0 && p.box.y < y1 && p.box.y + p.box.h > y0));
  })();
  // Pictures to the renderer.
  // Unchanged cards keep their picture object, so the renderer packs only the ones that moved.
  const made = useRef(new Map<string, { img: Image; picture: Picture }>());
  // The renderer draws what lies near the view too (it fetches those ahead), not the whole board.
  const pictures = near
    .filter((p) => (p.node.kind === "card" || p.node.kind === "shot") && p.node.image_id && s.images[p.node.image_id])
    .map((p) => {
      const img = s.images[p.node.image_id!]!;
      const had = made.current.get(p.node.id);
      const b = p.box;
      if (had && had.img === img && had.picture.x === b.x && had.picture.y === b.y && had.picture.w === b.w && had.picture.h === b.h) return had.picture;
      const picture = pictureOf(p.node.id, img, b);
      made.current.set(p.node.id, { img, picture });
      return picture;
    });
  if (made.current.size > pictures.length * 2 + 64) {
    const keep = new Set(pictures.map((p) => p.id));
    for (const id of made.current.keys()) if (!keep.has(id)) made.current.delete(id);
  }
  const picturesKey = pictures.map((p) => `${p.id}:${p.x},${p.y},${p.w},${p.h}`).join("|");
  useEffect(() => {
    drawing.current?.set(isFilm ? [] : pictures);
  }, [picturesKey, drawing.current, isFilm]); // eslint-disable-line react-hooks/exhaustive-deps

  // A drag carries the moved items and everything inside them; their elements and pictures are
  // shifted in place, so neither the view nor the carried items render again until the drop.
  const shiftCarried = (o: { dx: number; dy: number } | null, ids?: readonly string[]) => {
    offset.current = o;
    if (o && !carrying.current && ids) {
      const top = new Set(ids);
      const all = new Set(near.filter((p) => (chains.get(p.node.id) ?? [p.node.id]).some((c) => top.has(c))).map((p) => p.node.id));
      const els = [...(root.current?.querySelectorAll<HTMLElement>(".canvas-layer > .canvas-item") ?? [])].filter((el) => all.has(el.dataset.id ?? ""));
      carrying.current = { ids: all, els };
    }
    const c = carrying.current;
    if (!c) return;
    const t = o ? `translate(${o.dx}px, ${o.dy}px)` : "";
    for (const el of c.els) el.style.transform = t;
    drawing.current?.carry(o ? c.ids : null, o?.dx, o?.dy);
    if (!o) carrying.current = null;
  };
  // The drop's render has the items at their new places: the shift ends with it, before paint.
  useLayoutEffect(() => {
    if (gesture?.kind !== "move" && carrying.current) shiftCarried(null);
  });
  useEffect(() => {
    if (size.width) drawing.current?.camera(view.x, view.y, view.zoom, size.width, size.height);
  }, [view, size, drawing.current]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => drawing.current?.pixelGrid(s.pixelGrid), [s.pixelGrid, drawing.current]); // eslint-disable-line react-hooks/exhaustive-deps

  const setView = (v: { x: number; y: number; zoom: number }) => store.setView({ x: v.x, y: v.y, zoom: clampZoom(v.zoom) });
  // The view's place on the page, read once per gesture: reading it on every move would lay the page out each time.
  const rect = useRef<DOMRect | null>(null);
  const localPoint = (e: { clientX: number; clientY: number }) => {
    const r = (gestureRef.current && rect.current) || (rect.current = root.current!.getBoundingClientRect());
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const boardAt = (e: { clientX: number; clientY: number }) => {
    const p = localPoint(e);
    return toBoard(store.state.view, p.x, p.y);
  };

  const fitAll = () => {
    const box = isFilm ? filmBlockBox(store) : around(items.filter((i) => i.depth === 0).map((i) => i.box));
    if (box && size.width) setView(fitBox(box, size.width, size.height));
  };
  const fitSelection = () => {
    const box = around(placed.filter((p) => sel.has(p.node.id)).map((p) => p.box));
    if (box && size.width) setView(fitBox(box, size.width, size.height));
  };

  // Reveals: a picture shown on the canvas, a note, a notification about this canvas.
  const canvasReveal = useUi((u) => u.canvasReveal);
  const noteReveal = useUi((u) => u.noteReveal);
  const bellGo = useUi((u) => u.bellGo) as { source?: string; project_id?: string; scene_id?: string | null; node_id?: string | null; note_id?: string | null; thread_id?: string | null } | null;
  useEffect(() => {
    if (!s.loaded || !size.width) return;
    const centreOn = (box: { x: number; y: number; w: number; h: number }) =>
      setView({ zoom: view.zoom, x: box.x + box.w / 2 - size.width / 2 / view.zoom, y: box.y + box.h / 2 - size.height / 2 / view.zoom });
    if (canvasReveal && canvasReveal.sceneId === scene) {
      useUi.setState({ canvasReveal: null });
      const hit = items.find((i) => i.node.image_id === canvasReveal.imageId || i.node.id === canvasReveal.shotId);
      if (hit) {
        store.select([hit.node.id]);
        centreOn(hit.box);
      }
    }
    if (noteReveal && noteReveal.sceneId === scene) {
      useUi.setState({ noteReveal: null });
      openNoteAt(noteReveal.noteId, centreOn);
    }
    if (bellGo && bellGo.project_id === film && (bellGo.scene_id ?? FILM_TAB) === scene && (bellGo.source === "canvas_nodes" || bellGo.source === "notes")) {
      useUi.setState({ bellGo: null });
      const hit = bellGo.node_id ? items.find((i) => i.node.id === bellGo.node_id) : undefined;
      if (hit) {
        store.select([hit.node.id]);
        centreOn(hit.box);
      }
      const note = bellGo.thread_id ?? bellGo.note_id;
      if (note) openNoteAt(note, centreOn);
    }
  }, [canvasReveal, noteReveal, bellGo, s.loaded, size.width, items]); // eslint-disable-line react-hooks/exhaustive-deps
  const openNoteAt = (id: string, centreOn: (b: { x: number; y: number; w: number; h: number }) => void) => {
    const n = store.state.doc.notes[id];
    if (!n) return;
    const at = act.notePlace(items, n) ?? { x: n.x, y: n.y };
    centreOn({ x: at.x, y: at.y, w: 1, h: 1 });
    store.patch({ openNote: id, notesHidden: false });
  };

  // Dropped files and pastes arrive from the film window while this canvas is shown.
  useEffect(() => {
    const onFiles = (e: Event) => {
      if (!shown.current || viewer) return;
      const d = (e as CustomEvent<{ paths: string[]; x: number; y: number }>).detail;
      const pics = d.paths.filter((p) => /\.(png|jpe?g|webp|heic|heif)$/i.test(p));
      if (!pics.length) return;
      const at = boardAt({ clientX: d.x, clientY: d.y });
      void (ops.addImages(film, sceneId, pics, "computer") as Promise<Image[]>).then((imgs) => {
        store.patch({ images: { ...store.state.images, ...Object.fromEntries(imgs.map((i) => [i.id, i])) } });
        commitLocal(() => act.placePictures(ctx, imgs, at));
      }, sayFailure);
    };
    const onPaste = (e: Event) => {
      if (!shown.current || viewer) return;
      const d = (e as CustomEvent<{ files: File[]; pictureId: string | null }>).detail;
      const at = ctx.centre();
      if (d.pictureId) {
        const known = store.state.images[d.pictureId];
        if (known) return commitLocal(() => act.placePictures(ctx, [known], at));
        void store.load().then(() => {
          const img = store.state.images[d.pictureId!];
          if (img) commitLocal(() => act.placePictures(ctx, [img], at));
        });
        return;
      }
      void (async () => {
        const made: Image[] = [];
        for (const f of d.files) {
          try {
            const r = (await ops.addImageBytes(film, sceneId, new Uint8Array(await f.arrayBuffer()), f.name || "Pasted image", "pasted")) as Image | Image[];
            made.push(...(Array.isArray(r) ? r : [r]));
          } catch (failure) {
            sayFailure(failure);
          }
        }
        store.patch({ images: { ...store.state.images, ...Object.fromEntries(made.map((i) => [i.id, i])) } });
        commitLocal(() => act.placePictures(ctx, made, at));
      })();
    };
    window.addEventListener("canvas:files", onFiles);
    window.addEventListener("canvas:paste", onPaste);
    return () => (window.removeEventListener("canvas:files", onFiles), window.removeEventListener("canvas:paste", onPaste));
  }, [ctx, film, sceneId, viewer]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const el = root.current?.closest(".view-slot");
    const watch = () => {
      const was = shown.current;
      shown.current = !!el && !(el as HTMLElement).hidden;
      // Back in sight: the page's one renderer comes back from wherever it drew meanwhile.
      if (shown.current && !was) drawing.current?.show();
    };
    watch();
    const mo = el ? new MutationObserver(watch) : null;
    mo?.observe(el!, { attributes: true, attributeFilter: ["hidden"] });
    return () => mo?.disconnect();
  }, []);

  // ---- pointer input

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if ((e.target as Element).closest(".canvas-hud, .note-thread, .canvas-drawer, .film-row-head button, input, textarea")) return;
    root.current?.focus({ preventScroll: true });
    if (e.button === 2) return;
    const p = localPoint(e);
    if (e.button === 1 || space.current) {
      if (space.current) space.current.panned = true;
      setGesture({ kind: "pan", x: p.x, y: p.y, view });
      capture(e);
      return;
    }
    if (e.button !== 0 || isFilm) return;
    const b = toBoard(view, p.x, p.y);
    const hit = act.hitTest(placed, b.x, b.y, GESTURES["hit-slop"] / view.zoom);
    if (!hit) {
      setGesture({ kind: "marquee", x: p.x, y: p.y, bx: b.x, by: b.y, additive: e.shiftKey, moved: false });
      capture(e);
      return;
    }
    let next = s.sel;
    if (e.shiftKey) next = sel.has(hit.id) ? s.sel.filter((x) => x !== hit.id) : [...s.sel, hit.id];
    else if (!sel.has(hit.id)) next = [hit.id];
    store.select(next);
    if (viewer || !next.includes(hit.id)) return;
    // Moving the selection: its top items only (a child moves with its group).
    const ids = act.nodeIds(next).filter((id) => {
      const chain = chains.get(id) ?? [];
      return !chain.slice(1).some((c) => next.includes(c));
    });
    setGesture({ kind: "move", x: p.x, y: p.y, ids, moved: false });
    capture(e);
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!gesture) return;
    const p = localPoint(e);
    const dx = p.x - gesture.x;
    const dy = p.y - gesture.y;
    const far = Math.hypot(dx, dy) >= GESTURES["drag-start"];
    if (gesture.kind === "pan") {
      setView({ zoom: gesture.view.zoom, x: gesture.view.x - dx / gesture.view.zoom, y: gesture.view.y - dy / gesture.view.zoom });
    } else if (gesture.kind === "move") {
      if (!gesture.moved && !far) return;
      if (commitEveryMove) {
        const sent = gesture.sent ?? { dx: 0, dy: 0 };
        const to = { dx: Math.round(dx / view.zoom), dy: Math.round(dy / view.zoom) };
        setGesture({ ...gesture, moved: true, sent: to });
        commitLocal(() => act.moveBy(ctx, gesture.ids, to.dx - sent.dx, to.dy - sent.dy));
        return;
      }
      // Marked in place: the view has nothing new to show for it.
      gesture.moved = true;
      // In whole board units, as the drop rounds: the cards land where they were drawn.
      shiftCarried({ dx: Math.round(dx / view.zoom), dy: Math.round(dy / view.zoom) }, gesture.ids);
    } else if (gesture.kind === "marquee") {
      if (!gesture.moved && !far) return;
      if (!gesture.moved) setGesture({ ...gesture, moved: true });
      const b = toBoard(view, p.x, p.y);
      const box = { x: Math.min(b.x, gesture.bx), y: Math.min(b.y, gesture.by), w: Math.abs(b.x - gesture.bx), h: Math.abs(b.y - gesture.by) };
      setMarquee(box);
      const inside = placed
        .filter((i) => i.depth === 0 && i.node.kind !== "shot" && i.box.x < box.x + box.w && box.x < i.box.x + i.box.w && i.box.y < box.y + box.h && box.y < i.box.y + i.box.h)
        .map((i) => i.node.id);
      store.select(gesture.additive ? [...new Set([...s.sel, ...inside])] : inside);
    } else if (gesture.kind === "inbox") {
      if (!gesture.moved && far) setGesture({ ...gesture, moved: true });
    }
  };

  const startInboxDrag = (ids: string[], e: ReactPointerEvent) => {
    const p = localPoint(e);
    const drawer = (e.currentTarget as Element).closest(".canvas-drawer")?.getBoundingClientRect() ?? null;
    setGesture({ kind: "inbox", ids, x: p.x, y: p.y, moved: false, drawer });
  };

  const onPointerUp = (e: ReactPointerEvent<HTMLDivElement>) => {
    const g = gesture;
    setGesture(null);
    setMarquee(null);
    if (!g) return;
    if (g.kind === "move" && g.moved && offset.current) {
      const { dx, dy } = offset.current;
      offset.current = null;
      const b = boardAt(e);
      commitLocal(() => act.dropInto(ctx, g.ids, dx, dy, dropTarget(store.state.doc, placed, b.x, b.y, g.ids)));
      return;
    }
    offset.current = null;
    if (g.kind === "marquee" && !g.moved && !g.additive) store.select([]);
    if (g.kind === "inbox" && g.moved) {
      // Against the places taken as the drag began: a layout forced here would hold up the write.
      const r = rect.current ?? root.current!.getBoundingClientRect();
      const inside = (b: DOMRect) => e.clientX >= b.left && e.clientX <= b.right && e.clientY >= b.top && e.clientY <= b.bottom;
      if (!inside(r) || (g.drawer && inside(g.drawer))) return;
      const imgs = g.ids.map((id) => store.state.images[id]).filter((i): i is Image => !!i);
      const b = boardAt(e);
      commitLocal(() => act.placePictures(ctx, imgs, b, dropTarget(store.state.doc, placed, b.x, b.y, [])));
    }
  };

  const onWheel = (e: WheelEvent) => {
    if ((e.target as Element).closest(".canvas-drawer, .note-thread, .canvas-hud")) return;
    e.preventDefault();
    const v = store.state.view;
    const p = localPoint(e);
    if (e.ctrlKey || e.metaKey) setView(zoomAround(v, v.zoom * Math.exp(-e.deltaY / 200), p.x, p.y));
    else setView({ ...v, x: v.x + e.deltaX / v.zoom, y: v.y + e.deltaY / v.zoom });
  };
  const wheel = useRef(onWheel);
  wheel.current = onWheel;
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const h = (e: WheelEvent) => wheel.current(e);
    el.addEventListener("wheel", h, { passive: false });
    return () => el.removeEventListener("wheel", h);
  }, []);

  // ---- menus

  const images = (ids: readonly string[]) => act.cardImages(s.doc, ids, s.images);
  const openPicture = (img: Image | undefined) => {
    if (!img) return;
    const list = images(act.nodeIds(s.sel).length ? s.sel : []);
    useUi.getState().inspect(img, { list: list.length ? list : [img], where: "Canvas", group: null });
  };
  const startNote = (node: CanvasNode | null, at?: { x: number; y: number }) => {
    if (node) setDraft({ node, x: Math.round(node.w - 12), y: 12 });
    else {
      const c = at ?? ctx.centre();
      setDraft({ node: null, x: c.x, y: c.y });
    }
    store.patch({ notesHidden: false, openNote: null });
  };

  const folders = useQuery<LineupRow[]>(["scenes", film], () => ops.listScenes(film)).data ?? [];
  const asset = folders.find((f) => f.id === sceneId && f.kind === "asset");
  const lineup = asset ? [asset, ...folders.filter((f) => f.parent_id === asset.id && f.kind === "variant")] : [];
  const lockAs = async (folder: string, image: string) => {
    try {
      await ops.lockImage(film, folder, image);
      cache.reload(["scenes", film]);
    } catch (failure) {
      sayFailure(failure);
    }
  };
  const cardMenu = (n: CanvasNode): MenuItem[] => {
    const img = n.image_id ? s.images[n.image_id] : undefined;
    const selImages = images(s.sel.includes(n.id) ? s.sel : [n.id]);
    const save = selImages.length > 1 ? `Save ${selImages.length} images…` : "Save image…";
    const items: MenuItem[] = [
      { label: "Open", hint: "Space", run: () => openPicture(img) },
      { label: "Reference", hint: "R", run: () => void act.reference(ctx, selImages) },
      { label: "Ask assistant", hint: "A", run: () => img && useUi.getState().discuss(img) },
      { label: "Make video", hint: "V", run: () => void act.makeVideo(ctx, img) },
      { label: "Note", hint: "N", run: () => startNote(n) },
    ];
    if (viewer) return items.filter((i) => typeof i === "object" && "label" in i && ["Open", "Note"].includes(i.label));
    items.push(
      { label: "Make cover", disabled: !n.parent_id, run: () => commitLocal(() => act.makeCover(ctx, n)) },
      { label: "Copy", hint: "⌘C", run: () => act.copySelection(ctx) },
      { label: save, run: () => void saveImages(selImages) },
      { label: "Duplicate", hint: "⌘D", run: () => commitLocal(() => act.duplicateSelection(ctx)) },
      { label: "Group selection", hint: "⌘G", run: () => commitLocal(() => act.groupSelection(ctx)) },
      { label: "Show in Generate", run: () => img && useUi.getState().showInGenerate({ id: img.id, sceneId: img.scene_id, runId: (img.run_id as string) ?? null }) },
      ...lineup.map((v): MenuItem => ({ label: "Lock as " + v.title, run: () => img && void lockAs(v.id, img.id) })),
      // The core takes the cards off with the like, on every canvas; ⌘Z puts them back.
      { label: "Unlike…", run: () => void act.unlikeAsked(ctx, selImages.map((i) => i.id), true) },
      "separator",
      { label: "Remove from canvas", hint: "⌫", danger: true, run: () => commitLocal(() => act.removeItems(ctx, s.sel.includes(n.id) ? s.sel : [n.id])) },
    );
    return items;
  };
  const groupMenu = (n: CanvasNode): MenuItem[] => {
    if (viewer) return [{ label: "Note", run: () => startNote(n) }];
    return [
      { label: "Rename", run: () => setRenaming(n.id) },
      { label: n.folded ? "Open" : "Fold", run: () => commitLocal(() => act.toggleFold(ctx, n.id)) },
      { label: "Tidy up", hint: "⌃⌥T", run: () => (store.select([n.id]), commitLocal(() => act.runArrange(ctx, "tidy"))) },
      { label: "Ungroup", hint: "⇧⌘G", run: () => (store.select([n.id]), commitLocal(() => act.ungroupSelection(ctx))) },
      { label: "Group selection", hint: "⌘G", run: () => commitLocal(() => act.groupSelection(ctx)) },
      { label: "Duplicate", hint: "⌘D", run: () => commitLocal(() => act.duplicateSelection(ctx)) },
      { label: "Copy", hint: "⌘C", run: () => act.copySelection(ctx) },
      { label: "Note", run: () => startNote(n) },
      "separator",
      { label: "Delete", danger: true, run: () => commitLocal(() => act.removeItems(ctx, [n.id])) },
    ];
  };
  const shotMenu = (n: CanvasNode): MenuItem[] => {
    const img = n.image_id ? s.images[n.image_id] : undefined;
    if (viewer) return [{ label: "Note", run: () => startNote(n) }];
    return [
      { label: "Options", run: () => store.patch({ drawer: "shots" }) },
      { label: "Make video", run: () => void act.makeVideo(ctx, img) },
      n.approval ? { label: "Remove approval", run: () => void act.approve(ctx, n, false) } : { label: "Approve", run: () => void act.approve(ctx, n, true) },
      { label: "Rename", run: () => setRenaming(n.id) },
      "separator",
      { label: "Delete shot", danger: true, run: () => commitLocal(() => act.removeItems(ctx, [n.id])) },
    ];
  };
  const boardMenu = (at: { x: number; y: number }): MenuItem[] => [
    ...(viewer ? [] : [{ label: "New group", run: () => commitLocal(() => act.makeGroupAt(ctx, at)) }, { label: "Paste", hint: "⌘V", run: () => commitLocal(() => act.pasteCopied(ctx)) }]),
    ...(s.has.inbox ? [{ label: "Inbox", hint: "⇧I", run: () => store.patch({ drawer: s.drawer === "inbox" ? null : "inbox" }) }] : []),
    ...(s.has.shots ? [{ label: "Shots", hint: "⇧S", run: () => store.patch({ drawer: s.drawer === "shots" ? null : "shots" }) }] : []),
    "separator",
    { label: s.notesHidden ? "Show notes" : "Hide notes", hint: "⇧N", run: () => store.patch({ notesHidden: !s.notesHidden }) },
    { label: s.showDone ? "Hide done notes" : "Show done notes", run: () => store.patch({ showDone: !s.showDone }) },
    { label: s.pixelGrid ? "Hide pixel grid" : "Show pixel grid", hint: "⌘'", run: () => store.patch({ pixelGrid: !s.pixelGrid }) },
  ];
  const onContextMenu = (e: React.MouseEvent) => {
    if ((e.target as Element).closest(".canvas-hud, .note-thread, .canvas-drawer, input, textarea")) return;
    e.preventDefault();
    const b = boardAt(e);
    const hit = isFilm ? null : act.hitTest(placed, b.x, b.y, GESTURES["hit-slop"] / view.zoom);
    if (!hit) return openMenu("Canvas", boardMenu(b), e.clientX, e.clientY);
    if (!sel.has(hit.id)) store.select([hit.id]);
    const items = hit.kind === "card" ? cardMenu(hit) : hit.kind === "group" ? groupMenu(hit) : hit.kind === "shot" ? shotMenu(hit) : groupMenu(hit);
    openMenu(hit.kind === "card" ? "Card" : hit.kind === "shot" ? "Shot" : "Group", items, e.clientX, e.clientY);
  };
  const saveImages = async (list: Image[]) => {
    const g = await import("../../generate");
    if (list.length === 1) await g.saveImage(film, list[0] as never, "");
    else await g.saveImages(film, list.map((picture) => ({ picture: picture as never, prompt: "" })));
  };

  // ---- keys

  const onKeyDown = (e: React.KeyboardEvent) => {
    // Compare is a dialog of this view: its Escape is the view's own.
    if (comparing && e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      return setComparing(null);
    }
    if (editable(e.target) || takenByDialog(e.nativeEvent)) return;
    const k = find(WORK, e);
    if (!k) return;
    if (viewer && !VIEWER_KEYS.has(k.id) && k.id !== "undo" && k.id !== "redo") return;
    const run = (f: () => void) => {
      e.preventDefault();
      e.stopPropagation();
      f();
    };
    const w = size.width;
    const h = size.height;
    const selImages = images(s.sel);
    switch (k.id) {
      case "pan":
        e.preventDefault();
        if (!e.repeat && !space.current) {
          space.current = { down: performance.now(), panned: false };
          store.patch({ spaceHeld: true });
        }
        return;
      case "fit":
        return run(fitAll);
      case "fit-selection":
        return run(fitSelection);
      case "actual-size":
        return run(() => setView(zoomAround(view, 1, w / 2, h / 2)));
      case "zoom-in":
        return run(() => setView(zoomStepped(view, 1, w, h)));
      case "zoom-out":
        return run(() => setView(zoomStepped(view, -1, w, h)));
      case "inbox":
        return run(() => s.has.inbox && store.patch({ drawer: s.drawer === "inbox" ? null : "inbox" }));
      case "shots":
        return run(() => s.has.shots && store.patch({ drawer: s.drawer === "shots" ? null : "shots" }));
      case "notes":
        return run(() => store.patch({ notesHidden: !s.notesHidden }));
      case "pixel-grid":
        return run(() => store.patch({ pixelGrid: !s.pixelGrid }));
      case "dot-grid":
        return run(() => store.setState({ dots: !(store.state.state.dots ?? true) }));
      case "cursors":
        return; // the window's switch
      case "play":
        return run(() => setPlaying(0));
      case "shortcuts":
        return; // the window's sheet
      // The canvas's own history only, and only when nothing took the key before: one press takes
      // back one step.
      case "undo":
      case "redo":
        if (e.nativeEvent.defaultPrevented) return;
        return run(() => !viewer && commitLocal(() => void (k.id === "undo" ? store.undo() : store.redo())));
      case "select-all":
        return run(() => act.selectAll(ctx));
      case "select-children":
        return run(() => act.selectInside(ctx));
      case "select-parent":
        return run(() => act.selectAround(ctx));
      case "copy":
        return run(() => act.copySelection(ctx));
      case "cut":
        return run(() => commitLocal(() => act.cutSelection(ctx)));
      case "paste":
        // The film window's paste brings pictures from the system clipboard; copied items go here.
        if (act.pasteCopied(ctx)) e.preventDefault();
        return;
      case "duplicate":
        return run(() => commitLocal(() => act.duplicateSelection(ctx)));
      case "group":
        return run(() => commitLocal(() => act.groupSelection(ctx)));
      case "ungroup":
        return run(() => commitLocal(() => act.ungroupSelection(ctx)));
      case "tidy":
        return run(() => commitLocal(() => act.runArrange(ctx, "tidy")));
      case "nudge": {
        const step = e.shiftKey ? 10 : 1;
        const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key] ?? [0, 0];
        return run(() => commitLocal(() => act.nudge(ctx, d[0]!, d[1]!)));
      }
      case "delete":
        return run(() => commitLocal(() => act.removeItems(ctx, s.sel)));
      case "like":
        return run(() => void act.likeImages(ctx, selImages));
      case "note": {
        const one = act.nodeIds(s.sel).length === 1 ? s.doc.nodes[act.nodeIds(s.sel)[0]!] : undefined;
        return run(() => startNote(one ?? null));
      }
      case "reference":
        return run(() => void act.reference(ctx, selImages));
      case "compare":
        return run(() => selImages.length >= 2 && setComparing(selImages));
      case "frame":
        return run(() => commitLocal(() => act.lockAsFrame(ctx)));
      case "ask":
        return run(() => selImages[0] && useUi.getState().discuss(selImages[0]));
      case "make-video":
        return run(() => void act.makeVideo(ctx, selImages[0]));
      case "escape":
        return run(() => {
          if (comparing) setComparing(null);
          else if (s.openNote) store.patch({ openNote: null });
          else if (draft) setDraft(null);
          else store.select([]);
        });
    }
  };
  const onKeyUp = (e: React.KeyboardEvent) => {
    if (e.key !== " " || !space.current) return;
    const held = space.current;
    space.current = null;
    store.patch({ spaceHeld: false });
    if (!held.panned && performance.now() - held.down < TAP) {
      const card = act.nodeIds(s.sel).map((id) => s.doc.nodes[id]).find((n) => n?.image_id);
      openPicture(card?.image_id ? s.images[card.image_id] : undefined);
    }
  };

  // ---- cursors on the same canvas place

  const camRef = useRef(view);
  camRef.current = view;
  const cursorCamera: CursorCamera = useMemo(
    () => ({ toPlace: (x, y) => toBoard(camRef.current, x, y), toScreen: (x, y) => toScreen(camRef.current, x, y) }),
    [view], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const selection = useCallback(() => act.nodeIds(store.state.sel), [store]);

  const inboxCount = useMemo(() => (s.has.inbox ? store.inbox().length : 0), [store, s.images, s.doc, s.here, s.has.inbox]); // eslint-disable-line react-hooks/exhaustive-deps
  const toolbarBox = around(placed.filter((p) => sel.has(p.node.id)).map((p) => p.box));
  const several = act.nodeIds(s.sel).filter((id) => s.doc.nodes[id]).length >= 2 && !viewer && !isFilm;
  const dots = store.state.state.dots !== false;
  const shotsStrip = placed.filter((p) => p.node.kind === "shot").map((p) => p.node);

  return (
    <div
      ref={root}
      className="canvas-view"
      data-canvas={store.key}
      data-loaded={s.loaded ? "yes" : "no"}
      data-zoom={view.zoom}
      data-viewer={viewer || undefined}
      data-panning={gesture?.kind === "pan" || s.spaceHeld || undefined}
      tabIndex={0}
      aria-label={isFilm ? "Film canvas" : "Canvas"}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={() => (setGesture(null), shiftCarried(null), setMarquee(null))}
      onContextMenu={onContextMenu}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
      style={dots ? { backgroundSize: `${24 * view.zoom}px ${24 * view.zoom}px`, backgroundPosition: `${-view.x * view.zoom}px ${-view.y * view.zoom}px` } : undefined}
      data-dots={dots || undefined}
    >
      <div ref={host} className="canvas-gl" aria-hidden="true" />
      <div className="canvas-world" style={{ transform: `translate(${-view.x * view.zoom}px, ${-view.y * view.zoom}px) scale(${view.zoom})` }}>
        {isFilm ? (
          <FilmCanvas film={film} store={store} view={view} height={size.height} commitLocal={commitLocal} />
        ) : (
          <div className="canvas-layer">
            {near.map(({ node: n, box }) => (
              <Item
                key={n.id}
                node={n}
                box={box}
                selected={sel.has(n.id)}
                glide={glides.get(n.id)?.ms}
                image={n.image_id ? s.images[n.image_id] : undefined}
                index={n.kind === "shot" ? shotsStrip.indexOf(n) + 1 : 0}
                renaming={renaming === n.id}
                onRename={(name) => {
                  setRenaming(null);
                  const d = store.state.doc;
                  const cur = d.nodes[n.id];
                  if (cur && name.trim() && name.trim() !== cur.name) commitLocal(() => store.commit({ ...d, nodes: { ...d.nodes, [n.id]: { ...cur, name: name.trim() } } }));
                }}
                onFold={() => !viewer && commitLocal(() => act.toggleFold(ctx, n.id))}
              />
            ))}
          </div>
        )}
        {marquee && <div className="canvas-marquee" style={{ left: marquee.x, top: marquee.y, width: marquee.w, height: marquee.h }} />}
        {!isFilm && (
          <NoteLayer film={film} store={store} items={placed} zoom={view.zoom} draft={draft} setDraft={setDraft} commitLocal={commitLocal} ctx={ctx} />
        )}
      </div>
      {several && toolbarBox && (
        <div
          className="canvas-hud canvas-toolbar"
          role="toolbar"
          aria-label="Arrange"
          style={{ left: Math.max(8, toScreen(view, toolbarBox.x, toolbarBox.y).x), top: Math.max(8, toScreen(view, toolbarBox.x, toolbarBox.y).y - 44) }}
        >
          {(Object.keys(ARRANGE_LABELS) as Arrange[]).map((how) => (
            <button key={how} type="button" aria-label={ARRANGE_LABELS[how]} title={ARRANGE_LABELS[how]} onClick={() => commitLocal(() => act.runArrange(ctx, how))}>
              {ARRANGE_ICONS[how]}
            </button>
          ))}
          <button type="button" aria-label="Tidy up" title="Tidy up · ⌃⌥T" onClick={() => commitLocal(() => act.runArrange(ctx, "tidy"))}>
            ▦
          </button>
        </div>
      )}
      {asset && <Lineup film={film} rows={lineup} />}
      {!isFilm && s.drawer && <Drawer kind={s.drawer} store={store} ctx={ctx} viewer={viewer} onPlay={(i) => setPlaying(i)} startDrag={startInboxDrag} />}
      {!isFilm && !s.drawer && (s.has.inbox || s.has.shots) && (
        <div className="canvas-hud canvas-capsules">
          {s.has.inbox && (
            <button type="button" onClick={() => store.patch({ drawer: "inbox" })} title="Inbox · ⇧I">
              Inbox {inboxCount}
            </button>
          )}
          {s.has.shots && (
            <button type="button" onClick={() => store.patch({ drawer: "shots" })} title="Shots · ⇧S">
              Shots {shotsStrip.length}
            </button>
          )}
        </div>
      )}
      {playing !== null && <Player store={store} start={playing} onClose={() => setPlaying(null)} />}
      {comparing && (
        <div className="canvas-compare" role="dialog" aria-label={"Compare · " + comparing.length}>
          <header>
            <span>{"Compare · " + comparing.length}</span>
            <button type="button" onClick={() => setComparing(null)} aria-label="Close (Esc)">
              ×
            </button>
          </header>
          <div className="compare-row">
            {comparing.map((i) => (
              <Tile key={i.id} img={i} className="compare-picture" fit="contain" />
            ))}
          </div>
        </div>
      )}
      <div className="canvas-hud canvas-zoom" aria-live="polite">
        {Math.round(view.zoom * 100)}%
      </div>
      <CursorLayer film={film} place={scene} camera={cursorCamera} selection={selection} />
    </div>
  );
}

const ARRANGE_ICONS: Record<Arrange, string> = { left: "⇤", centre: "↔", right: "⇥", top: "⤒", middle: "↕", bottom: "⤓", across: "⋯", down: "⋮" };

// Only items whose place, look or state changed render again: a drag moves a few among thousands.
const Item = memo(ItemView, (a, b) =>
  a.node === b.node && a.box.x === b.box.x && a.box.y === b.box.y && a.box.w === b.box.w && a.box.h === b.box.h && a.selected === b.selected &&
  a.glide === b.glide && a.image === b.image && a.index === b.index && a.renaming === b.renaming,
);

function ItemView(props: {
  node: CanvasNode;
  box: { x: number; y: number; w: number; h: number };
  selected: boolean;
  glide?: number;
  image: Image | undefined;
  index: number;
  renaming: boolean;
  onRename: (name: string) => void;
  onFold: () => void;
}) {
  const { node: n, box, selected } = props;
  const style = { left: box.x, top: box.y, width: box.w, height: box.h };
  if (n.kind === "group") {
    return (
      <div className="canvas-item canvas-group" data-id={n.id} data-kind="group" data-selected={selected || undefined} data-folded={n.folded || undefined} style={style}>
        <div className="group-head">
          <button type="button" className="group-fold" aria-label={n.folded ? "Open" : "Fold"} onPointerDown={(e) => e.stopPropagation()} onClick={props.onFold}>
            {n.folded ? "▸" : "▾"}
          </button>
          {props.renaming ? <RenameField value={n.name ?? ""} onDone={props.onRename} /> : <span className="group-name">{n.name ?? "Group"}</span>}
        </div>
      </div>
    );
  }
  if (n.kind === "shots") {
    return <div className="canvas-item canvas-shots" data-id={n.id} data-kind="shots" data-selected={selected || undefined} style={style} />;
  }
  if (n.kind === "shot") {
    const a = n.approval as { by?: string; mine?: boolean } | null | undefined;
    return (
      <div className="canvas-item canvas-shot" data-id={n.id} data-kind="shot" data-selected={selected || undefined} data-approved={a ? "yes" : undefined} style={style}>
        <span className="shot-label">
          {props.renaming ? <RenameField value={n.name ?? ""} onDone={props.onRename} /> : "Shot " + props.index + (n.name ? " · " + n.name : "")}
        </span>
        {a && <span className="shot-approved">✓</span>}
      </div>
    );
  }
  return <div className="canvas-item canvas-card" data-id={n.id} data-kind="card" data-image={n.image_id ?? undefined} data-selected={selected || undefined} data-glide={props.glide} style={style} />;
}

function RenameField({ value, onDone }: { value: string; onDone: (v: string) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <input
      ref={ref}
      className="rename-field"
      aria-label="Name"
      defaultValue={value}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") onDone(e.currentTarget.value);
        if (e.key === "Escape") onDone(value);
      }}
      onBlur={(e) => onDone(e.currentTarget.value)}
    />
  );
}

interface LineupRow {
  id: string;
  kind: string;
  code: string;
  title: string;
  parent_id: string | null;
  locked_image_id: string | null;
}

interface AssetRow {
  id: string;
  variants: { id: string; name: string; label: string; image_id: string | null; path: string | null; thumb_path: string | null }[];
}

/** Above an asset's canvas: its variants (the asset itself when it has none), each with its locked picture. */
function Lineup({ film, rows }: { film: string; rows: LineupRow[] }) {
  const asset = rows[0]!;
  // The locked pictures need not be on this canvas: the asset list carries them.
  const assets = useQuery<AssetRow[]>(["assets", film], () => ops.listAssets(film)).data ?? [];
  const variants = assets.find((a) => a.id === asset.id)?.variants ?? [];
  const add = () =>
    void ops.createVariant(film, asset.id, "Variant " + rows.length).then(() => cache.reload(["scenes", film]), sayFailure);
  return (
    <div className="canvas-hud canvas-lineup" aria-label="Lineup">
      <span className="lineup-title">Lineup</span>
      {variants.map((v) => (
        <span key={v.id} className="lineup-variant" data-folder={v.id}>
          {v.path ? <Tile img={v} className="lineup-picture" /> : <span className="shot-empty" />}
          {v.image_id ? "Locked" : v.name || v.label}
        </span>
      ))}
      <button type="button" onClick={add}>
        New variant
      </button>
    </div>
  );
}
