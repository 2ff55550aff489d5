// The texture cache of the page, shared by every canvas: which size of which picture is decoded,
// uploaded and kept within a fixed budget. 128 px versions come first; bigger ones follow;
// uploads are spread over frames; under pressure big textures fall back to their 128s.
import type { Pixels } from "../../media";
import { MOTION } from "../../ui/tokens";

export type Size = 128 | 256 | 512 | 1024 | 2048 | "o";
export const SIZES: readonly Size[] = [128, 256, 512, 1024, 2048, "o"];
export const FALLBACK: Size = 128;
export const TIERS = { visible: 0, near: 1, rest: 2 } as const;
export type Tier = 0 | 1 | 2;

export const SETTINGS = {
  budget: 384 * 2 ** 20,
  uploadPerFrame: 2 * 2 ** 20,
  decodes: 4,
  retryFirst: 1000,
  retriesMax: 6,
  fade: 2 * MOTION.fast,
};

const RANK_CAP = 99_999_999;

/** A decoded picture, whole or cut into strips of `stripRows` rows. */
export interface Decoded {
  width: number;
  height: number;
  stale: boolean;
  bitmap: Pixels | null;
  strips?: Pixels[];
  stripRows?: number;
}

/** Frees a bitmap; plain pixels go with the garbage. */
export function shut(p: Pixels | null | undefined): void {
  if (p && "close" in p) p.close();
}

export interface DecodeFailure {
  error: string;
}

/** Turns an address into a decoded picture, or rejects. */
export interface Decoder {
  decode(url: string, signal: AbortSignal): Promise<Decoded>;
}

/** The GPU side: textures made at full size and filled whole or a strip range at a time. */
export interface Gpu<T> {
  lost(): boolean;
  make(d: Decoded): T;
  /** Uploads strips [from, to) (a whole picture counts as one strip). */
  fill(texture: T, d: Decoded, from: number, to: number): void;
  resident(texture: T): boolean;
  free(texture: T, d: Decoded | null): void;
}

export type EntryState = "queued" | "decoding" | "decoded" | "ready" | "failed";

interface Upload<T> {
  decoded: Decoded;
  texture: T | null;
  done: number;
}

export interface Entry<T> {
  key: string;
  hash: string;
  size: Size;
  state: EntryState;
  texture: T | null;
  /** What the texture was made from, kept so it can be uploaded again after a lost context. */
  source: Decoded | null;
  /** A picture being uploaded: the first one, or a fresher version waiting to be swapped in. */
  upload: Upload<T> | null;
  next: boolean;
  bytes: number;
  stale: boolean;
  retries: number;
  retryAt: number;
  lastUse: number;
  pins: Set<TextureHandle<T>>;
  wanters: Set<TextureHandle<T>>;
  order: number;
  alt: number;
  abort: AbortController | null;
}

export interface HandleListener<T> {
  /** The texture shown changed; `fading` is the one it replaces while they cross-fade. */
  changed?(texture: T | null, fading: { texture: T; since: number } | null): void;
  missing?(): void;
}

const strips = (d: Decoded) => d.strips?.length ?? 1;
const stripBytes = (d: Decoded, i: number) => {
  if (!d.strips || !d.stripRows) return d.width * d.height * 4;
  const rows = Math.min(d.stripRows, d.height - i * d.stripRows);
  return d.width * rows * 4;
};
const estimate = (size: Size) => (size === "o" ? 4096 : size) ** 2 * 4;

/** One drawn picture: wants a size at a tier and rank, shows the nearest ready one. */
export class TextureHandle<T> {
  wanted: Size = FALLBACK;
  tier: Tier = 2;
  rank = 0;
  shown: Entry<T> | null = null;
  fading: { texture: T; since: number } | null = null;
  released = false;
  toldMissing = false;
  /** Whether the entries of `wanted` (and of the 128 fallback) hold it as a wanter: a camera move
   * asks every handle again, mostly for the same size. */
  holding = false;
  // The entries' keys by size, made once: asked for every handle on every camera move.
  private keys: string[] | null = null;

  constructor(
    private readonly cache: TextureCache<T>,
    readonly hash: string,
    readonly hashed: boolean,
    /** The addresses of a size, best first: the size's own, then the alternatives. */
    readonly sources: (size: Size) => string[],
    readonly listener: HandleListener<T> = {},
  ) {}

  get texture(): T | null {
    return this.shown?.texture ?? null;
  }

  key(size: Size): string {
    const keys = (this.keys ??= []);
    const at = SIZES.indexOf(size);
    return (keys[at] ??= `${this.hash}/${size}`);
  }

  get missing(): boolean {
    return this.cache.isMissing(this);
  }

  want(size: Size, tier: Tier, rank: number): void {
    this.cache.want(this, this.hashed ? size : "o", tier, rank);
  }

  release(): void {
    this.cache.release(this);
  }
}

export class TextureCache<T> {
  readonly entries = new Map<string, Entry<T>>();
  private readonly handles = new Map<string, Set<TextureHandle<T>>>();
  /** Ready entries by picture: most pictures have none yet, and then there is nothing to look up. */
  private readonly readyOf = new Map<string, number>();
  private decoding = 0;
  private orders = 0;
  // The decoding order: every decode's end pumps, and ordering every entry each time cost more
  // than the decodes. Made again after anything that changes who wants what, and how much.
  private queue: { e: Entry<T>; key: number }[] | null = null;
  overBudget = false;
  private fades: { texture: T; until: number; handles: TextureHandle<T>[] }[] = [];
  /** Counts for tests and the benchmark. */
  readonly stats = { decodes: 0, uploads: 0, uploadedBytes: 0, evicted: 0 };
  readonly settings: typeof SETTINGS;

  constructor(
    private readonly decoder: Decoder,
    private readonly gpu: Gpu<T>,
    settings: Partial<typeof SETTINGS> = {},
    private readonly now: () => number = () => performance.now(),
  ) {
    this.settings = { ...SETTINGS, ...settings };
  }

  handle(hash: string, hashed: boolean, sources: (size: Size) => string[], listener?: HandleListener<T>): TextureHandle<T> {
    const h = new TextureHandle(this, hash, hashed, sources, listener);
    let set = this.handles.get(hash);
    if (!set) this.handles.set(hash, (set = new Set()));
    set.add(h);
    return h;
  }

  /** Decoded bytes held, textures and pictures waiting to upload together. */
  get bytes(): number {
    let n = 0;
    for (const e of this.entries.values()) n += e.bytes + (e.next && e.upload ? e.upload.decoded.width * e.upload.decoded.height * 4 : 0);
    return n;
  }

  private entry(hash: string, size: Size, key = `${hash}/${size}`): Entry<T> {
    let e = this.entries.get(key);
    if (!e) {
      e = {
        key, hash, size, state: "queued", texture: null, source: null, upload: null, next: false, bytes: 0, stale: false,
        retries: 0, retryAt: 0, lastUse: this.now(), pins: new Set(), wanters: new Set(), order: 0, alt: 0, abort: null,
      };
      this.entries.set(key, e);
    }
    return e;
  }

  want(h: TextureHandle<T>, size: Size, tier: Tier, rank: number): void {
    if (h.released) return;
    if (size === h.wanted && h.holding) {
      // The same size again: only its place in the decode order may move.
      if (tier !== h.tier || rank !== h.rank) {
        h.tier = tier;
        h.rank = rank;
        this.queue = null;
        this.pumpSoon();
      }
      return;
    }
    this.queue = null;
    if (h.wanted !== FALLBACK && size !== h.wanted) this.entries.get(h.key(h.wanted))?.wanters.delete(h);
    h.wanted = size;
    h.tier = tier;
    h.rank = rank;
    if (h.hashed) this.entry(h.hash, FALLBACK, h.key(FALLBACK)).wanters.add(h);
    this.entry(h.hash, size, h.key(size)).wanters.add(h);
    h.holding = true;
    this.pick(h);
    this.pumpSoon();
  }

  // A camera change asks for many pictures at once: order them all before starting any.
  private pumping = false;
  private pumpSoon(): void {
    if (this.pumping) return;
    this.pumping = true;
    queueMicrotask(() => {
      this.pumping = false;
      this.pump();
    });
  }

  release(h: TextureHandle<T>): void {
    h.released = true;
    this.queue = null;
    for (const e of this.entries.values()) {
      e.wanters.delete(h);
      e.pins.delete(h);
    }
    this.handles.get(h.hash)?.delete(h);
    if (this.handles.get(h.hash)?.size === 0) this.handles.delete(h.hash);
    h.shown = null;
  }

  isMissing(h: TextureHandle<T>): boolean {
    if (h.shown) return false;
    const failed = (s: Size) => this.entries.get(h.key(s))?.state === "failed";
    return failed(h.wanted) && (!h.hashed || failed(FALLBACK));
  }

  // The ready entry nearest the wanted size: that size, then larger ones, then smaller ones.
  private pick(h: TextureHandle<T>): void {
    if (!this.readyOf.get(h.hash)) {
      this.show(h, null);
      return;
    }
    const ready = (s: Size) => {
      const e = this.entries.get(h.key(s));
      return e && e.state === "ready" && e.texture !== null ? e : undefined;
    };
    let best: Entry<T> | undefined;
    if (!h.hashed) best = ready("o");
    else {
      const at = SIZES.indexOf(h.wanted);
      for (let i = at; i < SIZES.length && !best; i++) best = ready(SIZES[i]!);
      for (let i = at - 1; i >= 0 && !best; i--) best = ready(SIZES[i]!);
    }
    this.show(h, best ?? null);
  }

  private show(h: TextureHandle<T>, e: Entry<T> | null): void {
    if (h.shown !== e) {
      h.shown?.pins.delete(h);
      h.shown = e;
      if (e) {
        e.pins.add(h);
        e.lastUse = this.now();
      }
      h.listener.changed?.(e?.texture ?? null, h.fading);
    }
    const missing = this.isMissing(h);
    if (missing && !h.toldMissing) h.listener.missing?.();
    h.toldMissing = missing;
  }

  private tierOf(e: Entry<T>): Tier {
    let t: Tier = 2;
    for (const h of e.wanters) if (h.tier < t) t = h.tier;
    for (const h of e.pins) if (h.tier < t) t = h.tier;
    return t;
  }

  /** The decoding order: tier, then 128 fallbacks before bigger sizes, then rank. */
  keyOf(e: Entry<T>): number {
    let tier: Tier = 2;
    let rank = RANK_CAP;
    let fallback = false;
    for (const h of e.wanters) {
      if (h.tier < tier) tier = h.tier;
      if (h.rank < rank) rank = h.rank;
      if (e.size === FALLBACK && h.wanted !== FALLBACK) fallback = true;
    }
    return tier * 1e9 + (fallback ? 0 : 1) * 1e8 + Math.min(rank, RANK_CAP);
  }

  private pump(): void {
    // Every decode finishing pumps: most find all the slots taken again.
    if (this.decoding >= this.settings.decodes) return;
    const now = this.now();
    const queue = (this.queue ??= this.ordered());
    // What is held changes only when a decode ends, never while this loop starts them.
    let held = -1;
    for (const { e, key } of queue) {
      if (this.decoding >= this.settings.decodes) break;
      const due = e.state === "queued" || (e.state === "ready" && e.stale && !e.abort && !e.next && e.retryAt > 0 && e.retryAt <= now);
      if (!due || e.wanters.size === 0) continue;
      if (key >= 1e9) {
        if (this.overBudget) continue;
        if (held < 0) held = this.bytes;
        if (held + estimate(e.size) > this.settings.budget) continue;
      }
      void this.decode(e);
    }
  }

  /** The wanted entries in decoding order, kept until a want, a release or an eviction changes it. */
  private ordered(): { e: Entry<T>; key: number }[] {
    const wanted: { e: Entry<T>; key: number }[] = [];
    for (const e of this.entries.values()) if (e.wanters.size > 0) wanted.push({ e, key: this.keyOf(e) });
    return wanted.sort((a, b) => a.key - b.key);
  }

  private async decode(e: Entry<T>): Promise<void> {
    const handle = [...e.wanters][0];
    const addresses = handle ? handle.sources(e.size) : [];
    const url = addresses[e.alt];
    if (url === undefined) {
      e.state = "failed";
      this.tellHash(e.hash);
      return;
    }
    const refetch = e.state === "ready";
    if (!refetch) e.state = "decoding";
    e.abort = new AbortController();
    this.decoding++;
    this.stats.decodes++;
    try {
      const d = await this.decoder.decode(url, e.abort.signal);
      if (!this.entries.has(e.key)) {
        close(d);
        return;
      }
      d.stale = d.stale || e.alt > 0;
      e.order = ++this.orders;
      if (refetch) {
        if (e.upload) close(e.upload.decoded);
        e.upload = { decoded: d, texture: null, done: 0 };
        e.next = true;
      } else {
        e.state = "decoded";
        e.upload = { decoded: d, texture: null, done: 0 };
        e.bytes = d.width * d.height * 4;
      }
      this.markStale(e, d.stale);
    } catch {
      if (!this.entries.has(e.key)) return;
      if (refetch) {
        // A failed refresh keeps what is shown; the next retry comes later.
        this.markStale(e, true);
      } else if (e.alt + 1 < addresses.length) {
        e.alt++;
        e.state = "queued";
      } else {
        e.state = "failed";
        this.tellHash(e.hash);
      }
    } finally {
      e.abort = null;
      this.decoding--;
      this.pump();
    }
  }

  private markStale(e: Entry<T>, stale: boolean): void {
    e.stale = stale;
    if (!stale) {
      e.retryAt = 0;
      return;
    }
    if (e.retries >= this.settings.retriesMax) {
      e.retryAt = 0;
      return;
    }
    e.retryAt = this.now() + this.settings.retryFirst * 2 ** e.retries;
    e.retries++;
  }

  /** A file of `hash` arrived: stale entries are fetched again soon, failed ones queued again. */
  refresh(hash: string): void {
    for (const e of this.entries.values()) {
      if (e.hash !== hash) continue;
      if (e.stale) {
        e.retries = 0;
        e.retryAt = this.now();
      }
      if (e.state === "failed") {
        e.state = "queued";
        e.alt = 0;
      }
    }
    this.pump();
  }

  private tellHash(hash: string): void {
    for (const h of this.handles.get(hash) ?? []) this.pick(h);
  }

  /** One frame: uploads within the cap, swaps fresher pictures in, ends fades, evicts, decodes more. */
  frame(): void {
    const now = this.now();
    if (!this.gpu.lost()) this.uploads();
    this.fades = this.fades.filter((f) => {
      if (f.until > now) return true;
      this.gpu.free(f.texture, null);
      for (const h of f.handles) {
        if (h.fading?.texture === f.texture) {
          h.fading = null;
          h.listener.changed?.(h.texture, null);
        }
      }
      return false;
    });
    this.evict();
    this.pump();
  }

  /** Whether a frame would do anything: uploads waiting, fades running or retries due. */
  get busy(): boolean {
    if (this.fades.length > 0 || this.decoding > 0) return true;
    for (const e of this.entries.values()) {
      if (e.upload && (e.wanters.size > 0 || e.next)) return true;
      if (e.stale && e.retryAt > 0) return true;
    }
    return false;
  }

  private uploads(): void {
    const candidates = [...this.entries.values()].filter(
      (e) =>
        (e.state === "decoded" && e.wanters.size > 0) ||
        (e.state === "ready" && e.next && e.upload) ||
        (e.state === "ready" && (e.pins.size > 0 || e.wanters.size > 0) && e.texture !== null && !this.gpu.resident(e.texture)),
    );
    candidates.sort(
      (a, b) =>
        this.tierOf(a) - this.tierOf(b) ||
        Number(b.pins.size > 0) - Number(a.pins.size > 0) ||
        this.keyOf(a) - this.keyOf(b) ||
        a.order - b.order,
    );
    let left = this.settings.uploadPerFrame;
    let first = true;
    for (const e of candidates) {
      if (left <= 0) break;
      if (e.state === "ready" && !e.next && e.texture !== null && e.source) {
        // Lost with the context: the whole picture again.
        const n = strips(e.source);
        this.gpu.fill(e.texture, e.source, 0, n);
        left -= e.bytes;
        first = false;
        continue;
      }
      const up = e.upload!;
      const d = up.decoded;
      const total = strips(d);
      let to = up.done;
      while (to < total && (first || stripBytes(d, to) <= left)) {
        left -= stripBytes(d, to);
        to++;
        first = false;
      }
      if (to === up.done) break;
      up.texture ??= this.gpu.make(d);
      this.gpu.fill(up.texture, d, up.done, to);
      this.stats.uploads++;
      for (let i = up.done; i < to; i++) this.stats.uploadedBytes += stripBytes(d, i);
      up.done = to;
      if (to === total) this.uploaded(e, up);
    }
  }

  private uploaded(e: Entry<T>, up: Upload<T>): void {
    const old = e.texture;
    const wasStale = e.next && old !== null;
    e.texture = up.texture;
    const oldSource = e.source;
    e.source = up.decoded;
    e.bytes = up.decoded.width * up.decoded.height * 4;
    e.upload = null;
    e.next = false;
    if (e.state !== "ready") this.readyOf.set(e.hash, (this.readyOf.get(e.hash) ?? 0) + 1);
    e.state = "ready";
    e.lastUse = this.now();
    if (old !== null) {
      if (wasStale && !up.decoded.stale) {
        const handles = [...e.pins];
        const since = this.now();
        for (const h of handles) h.fading = { texture: old, since };
        this.fades.push({ texture: old, until: since + this.settings.fade, handles });
        if (oldSource) close(oldSource);
      } else this.gpu.free(old, oldSource);
      for (const h of e.pins) h.listener.changed?.(e.texture, h.fading);
    }
    this.tellHash(e.hash);
  }

  private drop(e: Entry<T>): void {
    e.abort?.abort();
    if (e.texture !== null) this.gpu.free(e.texture, e.source);
    else if (e.source) close(e.source);
    if (e.upload) {
      if (e.upload.texture !== null) this.gpu.free(e.upload.texture, e.upload.decoded);
      else close(e.upload.decoded);
    }
    this.stats.evicted++;
    const wanted = e.wanters.size > 0;
    this.entries.delete(e.key);
    this.queue = null;
    // Its wanters move to a fresh entry below; their next want checks all their entries again.
    for (const h of e.wanters) h.holding = false;
    if (e.state === "ready") {
      const left = (this.readyOf.get(e.hash) ?? 1) - 1;
      if (left > 0) this.readyOf.set(e.hash, left);
      else this.readyOf.delete(e.hash);
    }
    for (const h of e.pins) if (h.shown === e) h.shown = null;
    if (wanted) {
      // Still wanted: queued again under a fresh entry, for when there is room.
      const again = this.entry(e.hash, e.size);
      for (const h of e.wanters) again.wanters.add(h);
    }
    for (const h of e.pins) this.pick(h);
  }

  private evict(): void {
    const budget = this.settings.budget;
    if (this.bytes <= budget) {
      this.overBudget = false;
      return;
    }
    const held = () => [...this.entries.values()].filter((e) => e.bytes > 0).sort((a, b) => a.lastUse - b.lastUse);
    // 1. Nobody shows or wants them, or only the rest wants a size bigger than 128.
    for (const e of held()) {
      if (this.bytes <= budget) break;
      if (e.pins.size > 0) continue;
      const onlyRest = [...e.wanters].every((h) => h.tier === 2);
      if (e.wanters.size === 0 || (onlyRest && e.size !== FALLBACK)) this.drop(e);
    }
    // 2. The rest, then the near pictures, fall back to their 128s.
    for (const tier of [2, 1] as const) {
      if (this.bytes <= budget) break;
      const shownBig = [...this.handles.values()]
        .flatMap((s) => [...s])
        .filter((h) => h.tier === tier && h.shown && h.shown.size !== FALLBACK)
        .sort((a, b) => a.shown!.lastUse - b.shown!.lastUse);
      for (const h of shownBig) {
        if (this.bytes <= budget) break;
        const small = this.entries.get(h.key(FALLBACK));
        if (!small || small.state !== "ready") continue;
        const big = h.shown!;
        this.show(h, small);
        if (big.pins.size === 0 && this.tierOf(big) >= tier) this.drop(big);
      }
    }
    // 3. Still over: no more decodes outside the visible pictures.
    this.overBudget = this.bytes > budget;
  }
}

function close(d: Decoded): void {
  shut(d.bitmap);
  d.strips?.forEach(shut);
}
