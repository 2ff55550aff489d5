// The renderer's side of the canvas view: the pictures of the drawn cards on the page's one
// renderer, drawn only when something changed.
import { fileAddress, hashOf, sources } from "../../media";
import { Board, PictureBoard, canvasRenderer, textureCache, type Picture } from "../render";
import type { Image } from "../store/store";

export interface Drawing {
  set(pictures: Picture[]): void;
  camera(x: number, y: number, zoom: number, width: number, height: number): void;
  pixelGrid(on: boolean): void;
  destroy(): void;
}

/** The picture of a card, sized from its record. */
export function pictureOf(id: string, img: Image, box: { x: number; y: number; w: number; h: number }, look?: Picture["look"]): Picture {
  const path = String(img.path ?? "");
  const thumb = typeof img.thumb_path === "string" ? img.thumb_path : null;
  const hash = hashOf(path);
  return { id, hash: hash ?? path, hashed: !!hash, sources: (size) => (typeof size === "number" ? sources(path, thumb, size) : [fileAddress(path)]), ...box, look };
}

/** Puts the page's renderer into `host`; answers null when the page has no WebGL. */
export async function startDrawing(host: HTMLElement): Promise<Drawing | null> {
  let renderer;
  let cache;
  try {
    renderer = await canvasRenderer();
    cache = await textureCache();
  } catch {
    return null;
  }
  const board = new Board(renderer);
  const pictures = new PictureBoard(cache);
  board.world.addChild(pictures.layer);
  // The page's dot grid lies under the pictures.
  renderer.background.alpha = 0;
  host.appendChild(renderer.canvas);
  let cam = { x: 0, y: 0, zoom: 1, width: 1, height: 1 };
  let frame = 0;
  let gone = false;
  const draw = () => {
    frame = 0;
    if (gone || !renderer.canvas.isConnected) return;
    const more = pictures.frame(cam.zoom);
    board.render();
    if (more || pictures.needsFrame) frame = requestAnimationFrame(draw);
  };
  const soon = () => (frame ||= requestAnimationFrame(draw));
  return {
    set(list) {
      pictures.set(list);
      pictures.look(cam);
      soon();
    },
    camera(x, y, zoom, width, height) {
      if (width !== cam.width || height !== cam.height) renderer.resize(width, height);
      cam = { x, y, zoom, width, height };
      board.camera(x, y, zoom);
      pictures.look(cam);
      soon();
    },
    pixelGrid(on) {
      pictures.pixelGrid = on;
      soon();
    },
    destroy() {
      gone = true;
      cancelAnimationFrame(frame);
      pictures.set([]);
      if (renderer.canvas.parentElement === host) host.removeChild(renderer.canvas);
    },
  };
}
