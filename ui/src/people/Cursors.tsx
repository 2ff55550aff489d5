import { useEffect, useMemo, useRef } from "react";
import { cursorsOf, personColour, sendCursor, setPlace, usePresence, type Cursor } from "./presence";
import { firstName } from "./texts";

/** A point of the canvas and back: the canvas gives its camera; without one, the layer's own pixels. */
export interface Camera {
  toPlace(x: number, y: number): { x: number; y: number };
  toScreen(x: number, y: number): { x: number; y: number };
}
const SAME: Camera = { toPlace: (x, y) => ({ x, y }), toScreen: (x, y) => ({ x, y }) };

/**
 * Over one canvas place: the others' cursors there (while the switch is on), and the user's own
 * pointer sent to them, withdrawn when it leaves the canvas.
 */
export function CursorLayer({ film, place, camera = SAME, selection }: { film: string; place: string; camera?: Camera; selection?: () => string[] }) {
  const all = usePresence(cursorsOf(film));
  const show = usePresence((s) => s.showCursors);
  const box = useRef<HTMLDivElement>(null);
  const here = useMemo(() => Object.values(all).filter((c) => c.place === place), [all, place]);

  useEffect(() => {
    setPlace(place);
    const el = box.current?.parentElement;
    if (!el) return;
    const move = (e: PointerEvent) => {
      const r = el.getBoundingClientRect();
      const p = camera.toPlace(e.clientX - r.left, e.clientY - r.top);
      sendCursor(film, place, p.x, p.y, selection?.() ?? []);
    };
    const leave = () => sendCursor(film, null, 0, 0);
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerleave", leave);
    return () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerleave", leave);
      leave();
      setPlace(null);
    };
  }, [film, place, camera, selection]);

  return (
    <div ref={box} className="cursor-layer" aria-hidden="true" data-cursors={show ? here.length : 0}>
      {show && here.map((c) => <CursorMark key={c.mac} c={c} camera={camera} />)}
    </div>
  );
}

function CursorMark({ c, camera }: { c: Cursor; camera: Camera }) {
  const at = camera.toScreen(c.x, c.y);
  const colour = personColour(c.colour ?? 0);
  return (
    <div className="live-cursor" data-mac={c.mac} style={{ transform: `translate(${at.x}px, ${at.y}px)`, ["--who" as string]: colour }}>
      <svg width="16" height="16" viewBox="0 0 16 16">
        <path d="M1 1 L1 13 L4.5 9.8 L7 15 L9 14 L6.6 9 L11 9 Z" fill={colour} stroke="#000" strokeWidth="0.8" />
      </svg>
      {c.name && <span className="live-cursor-name">{firstName(c.name)}</span>}
    </div>
  );
}
