// The canvas renderer's test page: the real renderer, cache and decode workers over pictures
// the test server makes; window.canvasTest drives it.
import type { Texture } from "pixi.js";

type Canvas = typeof import("../../../src/canvas");

interface Setup {
  budget?: number;
  ratio?: number;
  fade?: number;
  /** The workers hand over pixels, as where the GPU refuses their bitmaps. */
  pixels?: boolean;
}

const W = 1280;
const H = 720;

async function make(c: Canvas, setup: Setup) {
  const renderer = await c.canvasRenderer();
  renderer.resize(W, H);
  document.body.appendChild(renderer.canvas);
  const gpu = new c.PixiGpu(renderer);
  const pool = new c.DecodePool({ takes: setup.pixels ? () => false : (b) => gpu.takes(b) });
  const cache = new c.TextureCache<Texture>(pool, gpu, {
    ...(setup.budget ? { budget: setup.budget } : {}),
    ...(setup.fade ? { fade: setup.fade } : {}),
  });
  const board = new c.Board(renderer);
  const pictures = new c.PictureBoard(cache);
  if (setup.ratio) pictures.ratio = setup.ratio;
  board.world.addChild(pictures.layer);
  let cam = { x: 0, y: 0, zoom: 1, width: W, height: H };
  const frame = () => {
    pictures.frame(cam.zoom);
    board.render();
  };
  return {
    c, renderer, pool, cache, board, pictures,
    camera(x: number, y: number, zoom: number) {
      cam = { ...cam, x, y, zoom };
      board.camera(x, y, zoom);
      pictures.look(cam);
    },
    frame,
    /** Pictures served by the test server: /pic/<hash>/<size>, or /file/<key> for unhashed ones. */
    place(items: Omit<import("../../../src/canvas").Picture, "sources">[]) {
      pictures.set(items.map((p) => ({ ...p, sources: (size) => (p.hashed ? [`/pic/${p.hash}/${size}`] : [`/file/${p.hash}`]) })));
    },
    /**
     * Frames until the cache has nothing left to do (or `most` frames); `draw` false runs only
     * the cache's frames, which on a software GPU is much faster, and draws once at the end.
     */
    async settle(most = 600, draw = true) {
      for (let i = 0; i < most; i++) {
        if (draw) frame();
        else cache.frame();
        await new Promise((r) => (draw ? requestAnimationFrame(r) : setTimeout(r, 16)));
        if (!cache.busy) {
          frame();
          return i;
        }
      }
      return -1;
    },
    /**
     * Runs the cache's frames until it has nothing left to do, however long that takes on a
     * loaded machine; fails only past `backstop` ms. Draws once at the end.
     */
    async idle(backstop = 100_000) {
      const end = performance.now() + backstop;
      for (;;) {
        cache.frame();
        await new Promise((r) => setTimeout(r, 16));
        if (!cache.busy) break;
        if (performance.now() > end) throw new Error(`the cache still works after ${backstop / 1000} s`);
      }
      frame();
    },
    async frames(n: number) {
      for (let i = 0; i < n; i++) {
        frame();
        await new Promise((r) => requestAnimationFrame(r));
      }
    },
    /** RGBA of CSS pixel (x, y), read right after a render. */
    pixel(x: number, y: number): number[] {
      frame();
      const gl = (renderer as unknown as { gl: WebGL2RenderingContext }).gl;
      const r = renderer.resolution;
      const out = new Uint8Array(4);
      gl.readPixels(Math.floor(x * r), Math.floor(gl.drawingBufferHeight - (y + 1) * r), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
      return [...out];
    },
    sizes(hash: string) {
      return [...cache.entries.values()].filter((e) => e.hash === hash).map((e) => ({ size: e.size, state: e.state, bytes: e.bytes }));
    },
  };
}

declare global {
  interface Window {
    canvasTest: {
      load(setup?: Setup): Promise<void>;
      t: Awaited<ReturnType<typeof make>>;
      gl(): Promise<Record<string, unknown>>;
    };
  }
}

window.canvasTest = {
  async load(setup = {}) {
    const c = await import("../../../src/canvas");
    window.canvasTest.t = await make(c, setup);
  },
  t: undefined as never,
  async gl() {
    const probe = document.createElement("canvas");
    const gl2 = probe.getContext("webgl2");
    return {
      webgl2: !!gl2,
      renderer: gl2 ? gl2.getParameter(gl2.getExtension("WEBGL_debug_renderer_info")?.UNMASKED_RENDERER_WEBGL ?? gl2.RENDERER) : null,
      loseContext: !!gl2?.getExtension("WEBGL_lose_context"),
      webgpu: !!(await (navigator as { gpu?: { requestAdapter(): Promise<unknown> } }).gpu?.requestAdapter()),
    };
  },
};
