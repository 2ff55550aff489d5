import type { Texture } from "pixi.js";
import { describe, expect, it } from "vitest";
import { PictureBoard, type Picture } from "../../src/canvas/render/board";
import { TextureCache, type Decoder, type Gpu } from "../../src/canvas/render/cache";

// A board of `n` pictures in rows of 50 over a cache whose decodes never end: what each handle was
// told is all there is to see.
function rig(n: number) {
  const decoder: Decoder = { decode: () => new Promise(() => {}) };
  const gpu: Gpu<Texture> = { lost: () => false, make: () => ({}) as Texture, fill: () => {}, resident: () => true, free: () => {} };
  const cache = new TextureCache(decoder, gpu, {});
  const board = new PictureBoard(cache);
  const pictures: Picture[] = Array.from({ length: n }, (_, i) => ({
    id: "p" + i, hash: i.toString(16).padStart(64, "0"), hashed: true, sources: (s) => [`/pic/${i}/${s}`],
    x: (i % 50) * 200, y: Math.floor(i / 50) * 120, w: 160, h: 90,
  }));
  board.set(pictures);
  const told = () => pictures.filter((p) => board.handleOf(p.id)!.holding).length;
  return { board, pictures, told };
}

describe("the picture board", () => {
  it("tells the pictures near the view at once and the far ones a share a frame, nearest first", () => {
    const { board, pictures, told } = rig(3000);
    board.look({ x: 0, y: 0, zoom: 1, width: 1280, height: 720 });
    const near = pictures.filter((p) => p.x < 1280 * 2 + 160 && p.y < 720 + 1280 + 90).length;
    const first = told();
    expect(first).toBeGreaterThanOrEqual(near);
    expect(first).toBeLessThan(near + 501);
    expect(board.handleOf("p0")!.tier).toBe(0);
    // The nearest of the far ones came first.
    expect(board.handleOf("p2999")!.holding).toBe(false);
    let frames = 0;
    while (board.needsFrame && frames < 20) {
      board.frame(1);
      frames++;
    }
    expect(told()).toBe(3000);
    expect(frames).toBeGreaterThanOrEqual(Math.ceil((3000 - first) / 500));
    // Each far one is told its rank in the last camera's order.
    const ranks = new Set(pictures.map((p) => board.handleOf(p.id)!.rank));
    expect(ranks.size).toBe(3000);
    expect(board.handleOf("p2999")!.tier).toBe(2);
  });

  it("a camera move tells the pictures told before and the new view's at once, the far ones still a share", () => {
    const { board, told } = rig(3000);
    board.look({ x: 0, y: 0, zoom: 1, width: 1280, height: 720 });
    board.look({ x: 9000, y: 6500, zoom: 1, width: 1280, height: 720 });
    expect(board.handleOf("p2999")!.holding).toBe(true);
    expect(board.handleOf("p2999")!.tier).toBe(0);
    expect(board.handleOf("p0")!.tier).toBe(2);
    expect(told()).toBeLessThan(3000);
  });
});
