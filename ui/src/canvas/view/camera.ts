// The camera over the board: a board point at the view's top-left and a zoom (CSS pixels per
// canvas unit).
import type { View } from "../store/store";
import { GESTURES } from "../../ui/tokens";
import { clampZoom, stepZoom, type Box } from "./layout";

export const toBoard = (v: View, px: number, py: number) => ({ x: v.x + px / v.zoom, y: v.y + py / v.zoom });
export const toScreen = (v: View, bx: number, by: number) => ({ x: (bx - v.x) * v.zoom, y: (by - v.y) * v.zoom });

/** The camera at `zoom`, the board point under (px, py) staying where it is. */
export function zoomAround(v: View, zoom: number, px: number, py: number): View {
  const z = clampZoom(zoom);
  const b = toBoard(v, px, py);
  return { x: b.x - px / z, y: b.y - py / z, zoom: z };
}

/** One zoom step around the view's centre; the same camera at the range's end. */
export function zoomStepped(v: View, dir: 1 | -1, width: number, height: number): View {
  const z = stepZoom(v.zoom, dir);
  return z === v.zoom ? v : zoomAround(v, z, width / 2, height / 2);
}

/** The camera that shows the box whole, with the fit padding around it. */
export function fitBox(box: Box, width: number, height: number): View {
  const pad = GESTURES["fit-padding"];
  const w = Math.max(1, box.w);
  const h = Math.max(1, box.h);
  const zoom = clampZoom(Math.min((width - 2 * pad) / w, (height - 2 * pad) / h));
  return { zoom, x: box.x + w / 2 - width / 2 / zoom, y: box.y + h / 2 - height / 2 / zoom };
}

/** The box around several. */
export function around(boxes: readonly Box[]): Box | null {
  if (boxes.length === 0) return null;
  const x = Math.min(...boxes.map((b) => b.x));
  const y = Math.min(...boxes.map((b) => b.y));
  return { x, y, w: Math.max(...boxes.map((b) => b.x + b.w)) - x, h: Math.max(...boxes.map((b) => b.y + b.h)) - y };
}
