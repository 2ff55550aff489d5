// Canvases of 500 and 5,000 cards along one pan and zoom path: the canvas renderer against the
// same scene as img elements in one transformed div. Frames per second, the longest frame, and
// the texture cache's byte count (never above its budget).
import type { Texture } from "pixi.js";
import { frame } from "./frames";

const W = 1280;
const H = 720;
const FRAMES = 240;
const CARD_W = 160;
const CARD_H = 90;
const GAP = 12;


function layout(n: number) {
  const cols = Math.ceil(Math.sqrt(n * 1.6));
  return Array.from({ length: n }, (_, i) => ({ i, x: (i % cols) * (CARD_W + GAP), y: Math.floor(i / cols) * (CARD_H + GAP) }));
}

// Pan right and down across a quarter of the board, then zoom in to 4 and back out to 0.25.
function camera(step: number, n: number) {
  const cols = Math.ceil(Math.sqrt(n * 1.6));
  const span = (cols * (CARD_W + GAP)) / 4;
  const t = step / FRAMES;
  if (t < 0.5) return { x: span * t * 2, y: (span / 2) * t * 2, zoom: 1 };
  const u = (t - 0.5) * 2;
  const zoom = u < 0.5 ? 1 + u * 6 : 4 - (u - 0.5) * 2 * 3.75;
  return { x: span, y: span / 2, zoom };
}

async function measure(draw: (step: number) => void) {
  const times: number[] = [];
  await frame();
  let last = await frame();
  const started = last;
  for (let s = 0; s < FRAMES; s++) {
    draw(s);
    const now = await frame();
    times.push(now - last);
    last = now;
  }
  const total = last - started;
  return { "frames per second": +((FRAMES * 1000) / total).toFixed(1), "longest frame ms": +Math.max(...times).toFixed(1) };
}

async function ours(n: number) {
  const c = await import("../../ui/src/canvas");
  const renderer = await c.canvasRenderer();
  renderer.resize(W, H);
  document.body.appendChild(renderer.canvas);
  const cache = await c.textureCache();
  const board = new c.Board(renderer);
  const pictures = new c.PictureBoard(cache);
  board.world.addChild(pictures.layer);
  pictures.set(layout(n).map(({ i, x, y }) => ({ id: "p" + i, hash: i.toString(16).padStart(64, "0"), hashed: true, sources: (size) => [`/pic/${i}/${size}`], x, y, w: CARD_W, h: CARD_H })));
  const figures = await measure((s) => {
    const cam = camera(s, n);
    board.camera(cam.x, cam.y, cam.zoom);
    pictures.look({ ...cam, width: W, height: H });
    pictures.frame(cam.zoom);
    board.render();
  });
  const bytes = cache.bytes;
  renderer.canvas.remove();
  return { ...figures, "texture cache MiB": +(bytes / 2 ** 20).toFixed(1), "cache budget MiB": cache.settings.budget / 2 ** 20 };
}

async function reference(n: number) {
  const world = document.createElement("div");
  world.style.cssText = `position:absolute;left:0;top:0;transform-origin:0 0;will-change:transform`;
  for (const { i, x, y } of layout(n)) {
    const img = document.createElement("img");
    img.src = `/pic/${i}/256`;
    img.decoding = "async";
    img.style.cssText = `position:absolute;left:${x}px;top:${y}px;width:${CARD_W}px;height:${CARD_H}px;border-radius:6px`;
    world.appendChild(img);
  }
  document.body.appendChild(world);
  const figures = await measure((s) => {
    const cam = camera(s, n);
    world.style.transform = `translate(${-cam.x * cam.zoom}px, ${-cam.y * cam.zoom}px) scale(${cam.zoom})`;
  });
  world.remove();
  return figures;
}

declare global {
  interface Window {
    bench: (variant: string) => Promise<Record<string, number>>;
  }
}

window.bench = async (variant) => {
  const [kind, count] = variant.split("-");
  const n = Number(count);
  return { cards: n, ...(kind === "renderer" ? await ours(n) : await reference(n)) };
};
