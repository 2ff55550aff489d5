/// <reference lib="webworker" />
// Decodes pictures off the page's thread; big ones are cut into strips of about 1 MiB that the
// canvas uploads one at a time.

export type DecodeRequest = { id: number; url: string } | { id: number; cancel: true };

export type DecodeAnswer =
  | { id: number; bitmap: ImageBitmap; width: number; height: number; stale: boolean; strips?: ImageBitmap[]; stripRows?: number }
  | { id: number; error: string; network: boolean };

const WHOLE_MAX = 2_097_152;
const STRIP_BYTES = 1_048_576;

export function stripRows(width: number): number {
  return Math.max(1, Math.floor(STRIP_BYTES / (width * 4)));
}

const scope = self as unknown as DedicatedWorkerGlobalScope;
const loads = new Map<number, AbortController>();

async function decode(id: number, url: string): Promise<void> {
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
    if (width * height * 4 <= WHOLE_MAX) {
      scope.postMessage({ id, bitmap, width, height, stale } satisfies DecodeAnswer, [bitmap]);
      return;
    }
    const rows = stripRows(width);
    const strips: ImageBitmap[] = [];
    for (let y = 0; y < height; y += rows) strips.push(await createImageBitmap(bitmap, 0, y, width, Math.min(rows, height - y)));
    bitmap.close();
    if (abort.signal.aborted) return strips.forEach((s) => s.close());
    scope.postMessage({ id, bitmap: strips[0]!, strips, stripRows: rows, width, height, stale } satisfies DecodeAnswer, strips);
  } catch (failure) {
    if (abort.signal.aborted) return;
    const error = failure instanceof Error ? failure.message : String(failure);
    const network = !read && failure instanceof TypeError;
    scope.postMessage({ id, error, network } satisfies DecodeAnswer);
  } finally {
    if (loads.get(id) === abort) loads.delete(id);
  }
}

scope.onmessage = (e: MessageEvent<DecodeRequest>) => {
  const m = e.data;
  if ("cancel" in m) loads.get(m.id)?.abort();
  else void decode(m.id, m.url);
};
