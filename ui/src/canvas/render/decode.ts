// Decoding for the texture cache: two decode workers, the page's own thread as the fallback.
import { decodeWorker, type DecodeAnswer, type DecodeRequest } from "../../media";
import { shut, type Decoded, type Decoder } from "./cache";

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

export interface PoolOptions {
  make?: () => Worker;
  count?: number;
  /** Whether the GPU takes a bitmap a worker made; asked once, before the first decode. */
  takes?: (bitmap: ImageBitmap) => boolean;
}

export class DecodePool implements Decoder {
  private readonly workers: Worker[] = [];
  private readonly load: number[] = [];
  private readonly waiting = new Map<number, { resolve: (d: Decoded) => void; reject: (e: unknown) => void }>();
  private ids = 0;
  /** Once a worker could not reach the network, everything decodes on the page's thread. */
  here = false;
  /** The workers answer with pixels: the GPU refused their bitmaps. */
  pixels = false;
  private readonly ready: Promise<void>;
  private probed: (() => void) | null = null;
  private readonly takes?: (bitmap: ImageBitmap) => boolean;

  constructor({ make = decodeWorker, count = WORKERS, takes }: PoolOptions = {}) {
    this.takes = takes;
    try {
      for (let i = 0; i < count; i++) {
        const w = make();
        const at = i;
        w.onmessage = (e: MessageEvent<DecodeAnswer>) => this.answer(at, e.data);
        w.onerror = () => {
          this.here = true;
          this.probed?.();
        };
        this.workers.push(w);
        this.load.push(0);
      }
    } catch {
      this.here = true;
    }
    this.ready =
      takes && !this.here && this.workers.length > 0
        ? new Promise<void>((done) => {
            this.probed = () => ((this.probed = null), done());
            this.workers[0]!.postMessage({ id: 0, probe: true } satisfies DecodeRequest);
          })
        : Promise.resolve();
  }

  async decode(url: string, signal: AbortSignal): Promise<Decoded> {
    await this.ready;
    if (signal.aborted) throw new DecodeError("aborted");
    if (this.here || this.workers.length === 0 || url.startsWith("data:image/svg")) return decodeHere(url, signal);
    const id = ++this.ids;
    const at = this.load.indexOf(Math.min(...this.load));
    const worker = this.workers[at]!;
    this.load[at]!++;
    return new Promise<Decoded>((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      signal.addEventListener("abort", () => {
        worker.postMessage({ id, cancel: true } satisfies DecodeRequest);
        if (this.waiting.delete(id)) {
          this.load[at]!--;
          reject(new DecodeError("aborted"));
        }
      }, { once: true });
      worker.postMessage({ id, url, pixels: this.pixels } satisfies DecodeRequest);
    }).catch((failure: { error: string; network: boolean } | DecodeError) => {
      if (failure instanceof DecodeError) throw failure;
      if (failure.network) this.here = true;
      // An HTTP status is the address's own answer; anything else is tried here once more.
      if (/^HTTP \d+/.test(failure.error)) throw new DecodeError(failure.error);
      return decodeHere(url, signal);
    });
  }

  private answer(at: number, a: DecodeAnswer): void {
    if ("probe" in a) {
      if (a.probe === null || !this.takes!(a.probe)) {
        // Bitmaps from a worker don't upload here: pixels from the workers, or decodes on the page's thread.
        if (a.pixels) this.pixels = true;
        else this.here = true;
      }
      a.probe?.close();
      this.probed?.();
      return;
    }
    const w = this.waiting.get(a.id);
    if (!w) {
      if ("bitmap" in a) {
        shut(a.bitmap);
        a.strips?.forEach(shut);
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
