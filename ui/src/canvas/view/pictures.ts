// The renderer's side of the canvas view: the pictures of the drawn cards on the page's one
// renderer, drawn only when something changed.
import { fileAddress, hashOf, sources } from "../../media";
import { RendererType, type WebGLRenderer } from "pixi.js";
import { Board, PictureBoard, canvasRenderer, textureCache, type Picture } from "../render";
import type { Image } from "../store/store";

export interface Drawing {
  set(pictures: Picture[]): void;
  /** Draws the pictures of `ids` moved by (dx, dy) board units over their places; null ends it. */
  carry(ids: ReadonlySet<string> | null, dx?: number, dy?: number): void;
  camera(x: number, y: number, zoom: number, width: number, height: number): void;
  pixelGrid(on: boolean): void;
  /** Takes the page's renderer back into this view's host: the view shows again. */
  show(): void;
  destroy(): void;
}

/** The picture of a card, sized from its record. */
export function pictureOf(id: string, img: Image, box: { x: number; y: number; w: number; h: number }, look?: Picture["look"]): Picture {
  const path = String(img.path ?? "");
  const thumb = typeof img.thumb_path === "string" ? img.thumb_path : null;
  const hash = hashOf(path);
  return { id, hash: hash ?? path, hashed: !!hash, sources: (size) => (typeof size === "number" ? sources(path, thumb, size) : [fileAddress(path)]), ...box, look };
}

/** The page's renderer drawing for `host`, into which `show()` puts it; answers null when the page has no WebGL. */
export async function startDrawing(host: HTMLElement): Promise<Drawing | null> {
  let renderer;
  let cache;
  try {
    renderer = await canvasRenderer();
    cache = await textureCache();
  } catch (failure) {
    console.warn("The canvas draws no pictures:", failure);
    return null;
  }
  const board = new Board(renderer);
  const pictures = new PictureBoard(cache);
  board.world.addChild(pictures.layer);
  // The page's dot grid lies under the pictures.
  renderer.background.alpha = 0;
  let cam = { x: 0, y: 0, zoom: 1, width: 1, height: 1 };
  let frame = 0;
  let gone = false;
  // The whole view is drawn after a camera move, a new host or a lost context; otherwise only
  // what changed, when it is a small part of the view (a software renderer pays for every pixel).
  let whole = true;
  const gl = renderer.type === RendererType.WEBGL ? (renderer as WebGLRenderer).gl : null;
  const restored = () => ((whole = true), soon());
  renderer.canvas.addEventListener("webglcontextrestored", restored);
  const draw = () => {
    frame = 0;
    // The renderer is the page's one: only the view that holds its canvas draws.
    if (gone || renderer.canvas.parentElement !== host) return;
    const more = pictures.frame(cam.zoom);
    const d = pictures.takeDamage();
    const x0 = d ? Math.max(0, Math.floor((d.x0 - cam.x) * cam.zoom)) : 0;
    const y0 = d ? Math.max(0, Math.floor((d.y0 - cam.y) * cam.zoom)) : 0;
    const x1 = d ? Math.min(cam.width, Math.ceil((d.x1 - cam.x) * cam.zoom)) : 0;
    const y1 = d ? Math.min(cam.height, Math.ceil((d.y1 - cam.y) * cam.zoom)) : 0;
    const part = Math.max(0, x1 - x0) * Math.max(0, y1 - y0);
    if (whole || !gl || part > cam.width * cam.height * 0.6) {
      whole = false;
      board.render();
    } else if (part > 0) {
      const r = renderer.resolution;
      gl.enable(gl.SCISSOR_TEST);
      gl.scissor(Math.floor(x0 * r), Math.floor((cam.height - y1) * r), Math.ceil((x1 - x0) * r), Math.ceil((y1 - y0) * r));
      try {
        board.render();
      } finally {
        gl.disable(gl.SCISSOR_TEST);
      }
    }
    if (more || pictures.needsFrame) frame = requestAnimationFrame(draw);
  };
  const soon = () => (frame ||= requestAnimationFrame(draw));
  return {
    set(list) {
      pictures.set(list);
      pictures.look(cam);
      soon();
    },
    carry(ids, dx = 0, dy = 0) {
      pictures.carry(ids, dx, dy);
      soon();
    },
    camera(x, y, zoom, width, height) {
      if (width !== cam.width || height !== cam.height) renderer.resize(width, height);
      const same = x === cam.x && y === cam.y && zoom === cam.zoom && width === cam.width && height === cam.height;
      cam = { x, y, zoom, width, height };
      board.camera(x, y, zoom);
      pictures.look(cam);
      if (!same) whole = true;
      soon();
    },
    pixelGrid(on) {
      if (pictures.pixelGrid !== on) whole = true;
      pictures.pixelGrid = on;
      soon();
    },
    show() {
      if (gone) return;
      if (renderer.canvas.parentElement !== host) host.appendChild(renderer.canvas);
      // Another view may have sized it and drawn on it meanwhile, and a web view may let a hidden
      // canvas's drawing go: sized again and drawn whole.
      renderer.resize(cam.width, cam.height);
      whole = true;
      pictures.look(cam);
      soon();
    },
    destroy() {
      gone = true;
      cancelAnimationFrame(frame);
      renderer.canvas.removeEventListener("webglcontextrestored", restored);
      pictures.set([]);
      if (renderer.canvas.parentElement === host) host.removeChild(renderer.canvas);
    },
  };
}
