/// <reference lib="webworker" />
// Decodes pictures off the page's thread; big ones are cut into strips of about 1 MiB that the
// canvas uploads one at a time. Pictures go back as bitmaps, or as pixels where the page's GPU
// refuses bitmaps made in a worker.

/** A decoded picture or strip: a bitmap (premultiplied) or plain RGBA pixels (not). */
export type Pixels = ImageBitmap | ImageData;

export type DecodeRequest =
  | { id: number; url: string; pixels?: boolean }
  | { id: number; cancel: true }
  /** Asks for a small bitmap made here, for the page to try on its GPU. */
  | { id: number; probe: true };

export type DecodeAnswer =
  | { id: number; bitmap: Pixels; width: number; height: number; stale: boolean; strips?: Pixels[]; stripRows?: number }
  | { id: number; error: string; network: boolean }
  /** `pixels`: whether this worker can answer with pixels instead. */
  | { id: number; probe: ImageBitmap | null; pixels: boolean };

const WHOLE_MAX = 2_097_152;
const STRIP_BYTES = 1_048_576;

export function stripRows(width: number): number {
  return Math.max(1, Math.floor(STRIP_BYTES / (width * 4)));
}

const scope = self as unknown as DedicatedWorkerGlobalScope;
const loads = new Map<number, AbortController>();

const transferable = (p: Pixels): Transferable => ("close" in p ? p : p.data.buffer);
const shut = (p: Pixels) => "close" in p && p.close();

async function decode(id: number, url: string, pixels: boolean): Promise<void> {
  const abort = new AbortController();
  loads.set(id, abort);
  let read = false;
  try {
    const res = await fetch(url, { signal: abort.signal });
    if (!res.ok) throw new Error("HTTP " + res.status);
    const stale = /no-store/i.test(res.headers.get("Cache-Control") ?? "");
    const blob = await res.blob();
    read = true;
    const bitmap = await createImageBitmap(blob, { premultiplyAlpha: "premultiply" });
    if (abort.signal.aborted) return bitmap.close();
    const { width, height } = bitmap;
    const whole = width * height * 4 <= WHOLE_MAX;
    const rows = stripRows(width);
    let cut: Pixels[];
    if (pixels) {
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext("2d", { willReadFrequently: true })!;
      g.drawImage(bitmap, 0, 0);
      bitmap.close();
      cut = [];
      if (whole) cut.push(g.getImageData(0, 0, width, height));
      else for (let y = 0; y < height; y += rows) cut.push(g.getImageData(0, y, width, Math.min(rows, height - y)));
    } else if (whole) cut = [bitmap];
    else {
      cut = [];
      for (let y = 0; y < height; y += rows) cut.push(await createImageBitmap(bitmap, 0, y, width, Math.min(rows, height - y)));
      bitmap.close();
    }
    if (abort.signal.aborted) return cut.forEach(shut);
    const answer: DecodeAnswer = whole
      ? { id, bitmap: cut[0]!, width, height, stale }
      : { id, bitmap: cut[0]!, strips: cut, stripRows: rows, width, height, stale };
    scope.postMessage(answer, cut.map(transferable));
  } catch (failure) {
    if (abort.signal.aborted) return;
    const error = failure instanceof Error ? failure.message : String(failure);
    const network = !read && failure instanceof TypeError;
    scope.postMessage({ id, error, network } satisfies DecodeAnswer);
  } finally {
    if (loads.get(id) === abort) loads.delete(id);
  }
}

async function probe(id: number): Promise<void> {
  let pixels = false;
  try {
    pixels = typeof OffscreenCanvas === "function" && new OffscreenCanvas(1, 1).getContext("2d") !== null;
  } catch {
    // No pixels from here, then.
  }
  try {
    const bitmap = await createImageBitmap(new ImageData(1, 1));
    scope.postMessage({ id, probe: bitmap, pixels } satisfies DecodeAnswer, [bitmap]);
  } catch {
    scope.postMessage({ id, probe: null, pixels } satisfies DecodeAnswer);
  }
}

scope.onmessage = (e: MessageEvent<DecodeRequest>) => {
  const m = e.data;
  if ("cancel" in m) loads.get(m.id)?.abort();
  else if ("probe" in m) void probe(m.id);
  else void decode(m.id, m.url, m.pixels ?? false);
};
