// Pictures for the benchmarks, made once per run: one 4000×3000 PNG for the decode benchmark.
import { clip as makeClip, ranged } from "../../ui/test/browser/clip.mjs";
import { png } from "../../ui/test/browser/png.mjs";

let made;
export const picture = () => (made ??= png(4000, 3000, [90, 120, 160, 255]));

// A 16:9 picture per size of the ladder, for the canvas benchmark.
const sizes = new Map();
export const sized = (size) => {
  if (!sizes.has(size)) sizes.set(size, png(size, Math.round((size * 9) / 16), [90, 120, 160, 255]));
  return sizes.get(size);
};

/** A 10 s 1080p H.264 clip at 30 frames a second, a key frame every second, made with ffmpeg. */
export const clip = () => makeClip("1920x1080");
export { ranged };
