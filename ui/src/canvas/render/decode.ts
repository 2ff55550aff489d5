// Decoding for the texture cache: two decode workers, the page's own thread as the fallback.
import { decodeWorker, type DecodeAnswer } from "../../media";
import type { Decoded, Decoder } from "./cache";

const WORKERS = 2;

/** A failure the cache may answer with the next address. */
export class DecodeError extends Error {}

/** Decodes an address on the page's thread, through an image element. */
export async function decodeHere(url: string, signal?: AbortSignal): Promise<Decoded> {
  const img = new Image();
  img.decoding = "async";
  img.crossOrigin = "anonymous";
  img.src = url;
  const gone = new Promise<never>((_, no) => signal?.addEventListener("abort", () => no(new DecodeError("aborted")), { once: true }));
  await Promise.race([img.decode(), gone]).catch((e) => {
    throw e instanceof DecodeError ? e : new DecodeError("Couldn't decode " + url);
  });
  const bitmap = await createImageBitmap(img, { premultiplyAlpha: "premultiply" });
  return { bitmap, width: bitmap.width, height: bitmap.height, stale: false };
}

export class DecodePool implements Decoder {
  private readonly workers: Worker[] = [];
  private readonly load: number[] = [];
  private readonly waiting = new Map<number, { resolve: (d: Decoded) => void; reject: (e: unknown) => void }>();
  private ids = 0;
  /** Once a worker could not reach the network, everything decodes on the page's thread. */
  here = false;

  constructor(make: () => Worker = decodeWorker, count = WORKERS) {
    try {
      for (let i = 0; i < count; i++) {
        const w = make();
        const at = i;
        w.onmessage = (e: MessageEvent<DecodeAnswer>) => this.answer(at, e.data);
        w.onerror = () => (this.here = true);
        this.workers.push(w);
        this.load.push(0);
      }
    } catch {
      this.here = true;
    }
  }

  decode(url: string, signal: AbortSignal): Promise<Decoded> {
    if (this.here || this.workers.length === 0 || url.startsWith("data:image/svg")) return decodeHere(url, signal);
    const id = ++this.ids;
    const at = this.load.indexOf(Math.min(...this.load));
    const worker = this.workers[at]!;
    this.load[at]!++;
    return new Promise<Decoded>((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      signal.addEventListener("abort", () => {
        worker.postMessage({ id, cancel: true });
        if (this.waiting.delete(id)) {
          this.load[at]!--;
          reject(new DecodeError("aborted"));
        }
      }, { once: true });
      worker.postMessage({ id, url });
    }).catch((failure: { error: string; network: boolean } | DecodeError) => {
      if (failure instanceof DecodeError) throw failure;
      if (failure.network) this.here = true;
      // An HTTP status is the address's own answer; anything else is tried here once more.
      if (/^HTTP \d+/.test(failure.error)) throw new DecodeError(failure.error);
      return decodeHere(url, signal);
    });
  }

  private answer(at: number, a: DecodeAnswer): void {
    const w = this.waiting.get(a.id);
    if (!w) {
      if ("bitmap" in a) {
        a.bitmap.close();
        a.strips?.forEach((s) => s !== a.bitmap && s.close());
      }
      return;
    }
    this.waiting.delete(a.id);
    this.load[at]!--;
    if ("error" in a) w.reject(a);
    else if (a.strips) w.resolve({ bitmap: null, strips: a.strips, stripRows: a.stripRows, width: a.width, height: a.height, stale: a.stale });
    else w.resolve({ bitmap: a.bitmap, width: a.width, height: a.height, stale: a.stale });
  }

  terminate(): void {
    for (const w of this.workers) w.terminate();
  }
}
