import { useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { TIMINGS } from "../ui";
import { cursorsAt, personColour, sendCursor, setPlace, usePresence, type Cursor } from "./presence";
import { firstName } from "./texts";

/** A point of the canvas and back: the canvas gives its camera; without one, the layer's own pixels. */
export interface Camera {
  toPlace(x: number, y: number): { x: number; y: number };
  toScreen(x: number, y: number): { x: number; y: number };
}
const SAME: Camera = { toPlace: (x, y) => ({ x, y }), toScreen: (x, y) => ({ x, y }) };

/**
 * Over one canvas place: the others' cursors there (while the switch is on), and the user's own
 * pointer sent to them, withdrawn when it leaves the canvas. The layer renders only when someone
 * arrives, leaves or changes place; a move is written straight to that cursor's element.
 */
export function CursorLayer({ film, place, camera = SAME, selection }: { film: string; place: string; camera?: Camera; selection?: () => string[] }) {
  const key = usePresence((s) => s.cursorKeys[film] ?? "");
  const show = usePresence((s) => s.showCursors);
  const box = useRef<HTMLDivElement>(null);
  const marks = useRef(new Map<string, HTMLDivElement>());
  const here = useMemo(() => cursorsAt(key, place), [key, place]);

  // The camera moves with every pan: the pointer reads the current one, the place stays.
  const cam = useRef(camera);
  cam.current = camera;
  useEffect(() => {
    setPlace(place);
    const el = box.current?.parentElement;
    if (!el) return;
    // Read again when the pointer comes in or the canvas changes size, not on every move.
    let rect: DOMRect | null = null;
    const ro = new ResizeObserver(() => (rect = null));
    ro.observe(el);
    const enter = () => (rect = null);
    el.addEventListener("pointerenter", enter);
    const move = (e: PointerEvent) => {
      const r = (rect ??= el.getBoundingClientRect());
      const p = cam.current.toPlace(e.clientX - r.left, e.clientY - r.top);
      sendCursor(film, place, p.x, p.y, selection?.() ?? []);
    };
    const leave = () => sendCursor(film, null, 0, 0);
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerleave", leave);
    return () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerenter", enter);
      ro.disconnect();
      el.removeEventListener("pointerleave", leave);
      leave();
      setPlace(null);
    };
  }, [film, place, selection]);

  useLayoutEffect(() => {
    let shown: Record<string, Cursor> = {};
    let timer: ReturnType<typeof setTimeout> | undefined;
    let wrote = -Infinity;
    const put = () => {
      timer = undefined;
      wrote = performance.now();
      const all = usePresence.getState().cursors[film];
      if (!all) return;
      for (const [mac, mark] of marks.current) {
        const c = all[mac];
        if (!c || c === shown[mac]) continue;
        const at = camera.toScreen(c.x, c.y);
        mark.style.transform = `translate(${at.x}px, ${at.y}px)`;
        mark.style.visibility = "";
      }
      shown = all;
    };
    put();
    // A cursor that hasn't moved for a while fades out until it moves again.
    const idle = setInterval(() => {
      const all = usePresence.getState().cursors[film] ?? {};
      const now = Date.now();
      for (const [mac, mark] of marks.current) {
        const gone = !all[mac] || now - all[mac]!.at >= TIMINGS["cursor-idle"];
        mark.style.visibility = gone ? "hidden" : "";
      }
    }, 500);
    let last = usePresence.getState().cursors[film];
    // Each person sends at most every 50 ms: the positions are written together at that pace,
    // however many arrive meanwhile, so many people make no more frames than one.
    const off = usePresence.subscribe((s) => {
      const all = s.cursors[film];
      if (all === last) return;
      last = all;
      timer ??= setTimeout(put, Math.max(0, wrote + TIMINGS["cursor-send"] - performance.now()));
    });
    return () => (off(), clearTimeout(timer), clearInterval(idle));
  }, [film, camera, here, show]);

  const keep = (mac: string) => (el: HTMLDivElement | null) => (el ? marks.current.set(mac, el) : marks.current.delete(mac));
  return (
    <div ref={box} className="cursor-layer" aria-hidden="true" data-cursors={show ? here.length : 0}>
      {show &&
        here.map((c) => {
          const colour = personColour(c.colour);
          return (
            <div key={c.mac} ref={keep(c.mac)} className="live-cursor" data-mac={c.mac} style={{ ["--who" as string]: colour }}>
              <svg width="16" height="16" viewBox="0 0 16 16">
                <path d="M1 1 L1 13 L4.5 9.8 L7 15 L9 14 L6.6 9 L11 9 Z" fill={colour} stroke="#000" strokeWidth="0.8" />
              </svg>
              {c.name && <span className="live-cursor-name">{firstName(c.name)}</span>}
            </div>
          );
        })}
    </div>
  );
}
