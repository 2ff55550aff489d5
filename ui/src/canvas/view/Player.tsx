// The shot player: each shot's frame for its seconds, within the play limits.
import { useEffect, useRef, useState } from "react";
import type { CanvasStore } from "../store/store";
import { Tile } from "./Tile";
import { frameOf, shotsOf } from "./Drawers";
import { playFor, secondsText } from "./layout";

export function Player({ store, start, onClose }: { store: CanvasStore; start: number; onClose: () => void }) {
  const shots = shotsOf(store);
  const [at, setAt] = useState(Math.min(start, Math.max(0, shots.length - 1)));
  const [paused, setPaused] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const shot = shots[at];
  const ms = playFor(shot?.data?.seconds);
  useEffect(() => box.current?.focus(), []);
  useEffect(() => {
    if (paused || !shot) return;
    const t = setTimeout(() => (at + 1 < shots.length ? setAt(at + 1) : setPaused(true)), ms);
    return () => clearTimeout(t);
  }, [at, paused, ms, shot, shots.length]);
  const step = (d: number) => setAt((i) => Math.min(shots.length - 1, Math.max(0, i + d)));
  const frame = shot ? frameOf(store, shot) : null;
  const img = frame ? store.state.images[frame] : undefined;
  return (
    <div
      ref={box}
      className="canvas-player"
      role="dialog"
      aria-label="Play"
      tabIndex={-1}
      data-shot={shot?.id}
      data-ms={ms}
      data-paused={paused || undefined}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === " ") (e.preventDefault(), setPaused((p) => !p));
        else if (e.key === "ArrowLeft") step(-1);
        else if (e.key === "ArrowRight") step(1);
        else if (e.key === "Escape") onClose();
      }}
    >
      {shots.length === 0 ? (
        <p className="drawer-empty">No shots yet</p>
      ) : (
        <>
          <div className="player-frame">{img ? <Tile img={img} className="tile-fill" fit="contain" /> : <span className="shot-empty" />}</div>
          <div className="player-bar">
            <span>{"Shot " + (at + 1) + (shot?.name ? " · " + shot.name : "") + " · " + secondsText(ms)}</span>
            <button type="button" aria-label="Previous shot" onClick={() => step(-1)} disabled={at === 0}>
              ‹
            </button>
            <button type="button" aria-label={paused ? "Play" : "Pause"} onClick={() => setPaused((p) => !p)}>
              {paused ? "▶" : "❚❚"}
            </button>
            <button type="button" aria-label="Next shot" onClick={() => step(1)} disabled={at >= shots.length - 1}>
              ›
            </button>
          </div>
        </>
      )}
      <button type="button" className="player-close" aria-label="Close (Esc)" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
