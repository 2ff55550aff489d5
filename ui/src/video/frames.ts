// A video's frames as the core counts them: numbered from 0, frame n shown at the middle of its span.

export interface Timing {
  duration_ms: number;
  fps_num: number;
  fps_den: number;
}

const rate = (v: Timing) => (v.fps_num > 0 ? v.fps_num / Math.max(v.fps_den, 1) : 0);

export function frameCount(v: Timing): number {
  return Math.max(1, Math.ceil((v.duration_ms / 1000) * rate(v)));
}

export const lastFrame = (v: Timing) => frameCount(v) - 1;

export const clampFrame = (v: Timing, n: number) => Math.max(0, Math.min(lastFrame(v), Math.round(n)));

/** Seconds from the start to the middle of frame n. */
export function frameTime(v: Timing, n: number): number {
  const r = rate(v);
  if (r === 0) return 0;
  return Math.min(v.duration_ms / 1000, (clampFrame(v, n) + 0.5) / r);
}

/** The frame shown at `seconds`. */
export function frameAt(v: Timing, seconds: number): number {
  return clampFrame(v, Math.floor(seconds * rate(v) + 1e-6));
}

/** "0:04" for a time in seconds. */
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
