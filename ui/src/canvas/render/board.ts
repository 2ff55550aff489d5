// Pictures on the board: a card per picture, its texture handle told the size and priority the
// camera gives it, and a cross-fade layer while a fresher texture replaces an interim one.
import { Container, type Texture } from "pixi.js";
import { sizeFor } from "../../media";
import { CARD_FLAGS, CardView, abgr, card, type CardPrimitive } from "./card";
import type { Size, TextureCache, TextureHandle, Tier } from "./cache";
import { CANVAS_COLORS } from "../../ui/tokens";

export interface Picture {
  id: string;
  /** The content hash, or another key for a file without one (always its full size). */
  hash: string;
  hashed: boolean;
  sources: (size: Size) => string[];
  x: number;
  y: number;
  w: number;
  h: number;
  /** Extra look of the card: ring, dashes, radius. */
  look?: Partial<CardPrimitive>;
}

export interface Camera {
  x: number;
  y: number;
  zoom: number;
  width: number;
  height: number;
}

interface Drawn {
  picture: Picture;
  /** Made the first time the card comes into sight: a board of thousands mostly never does. */
  view: CardView | null;
  /** Its place in the drawing order: its place in the list last handed over. */
  order: number;
  /** Whether its handle was ever told what this board wants of it. */
  told: boolean;
  /** The texture being replaced, drawn under the card while they cross-fade; made only then. */
  under: CardView | null;
  handle: TextureHandle<Texture>;
  /** What the card was last drawn with and where: unchanged cards are not packed again. */
  drawn?: { picture: Picture; texture: Texture | null; grid: number; x: number; y: number };
}

/** A box on the board by its edges. */
export interface Damage {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// The same drawing: a picture handed over again, with its place compared apart.
const same = (a: Picture, b: Picture) => a === b || (a.hash === b.hash && a.w === b.w && a.h === b.h && a.look === b.look);

// Zoom at which one picture pixel is this many screen pixels or more: the grid shows.
const GRID_FROM = 6;

// Handles of pictures far from the view told for the first time in one frame; the rest follow in
// the next frames. A first want makes the cache's entry, and thousands of them made a board's
// first frame miss several screen refreshes; the far pictures decode last anyway.
const FIRST_FAR_WANTS = 500;

// A card's place in the camera's order as one double: its index in the low bits, then its
// distance, the tier on top, all within 53 bits.
function packing(n: number): { slots: number; span: number } {
  const slots = 2 ** Math.max(1, Math.ceil(Math.log2(n + 1)));
  return { slots, span: 2 ** (51 - Math.log2(slots)) };
}

export class PictureBoard {
  /** The cards, drawn in the order of the list handed over (the canvas's order: later over earlier). */
  readonly layer = new Container({ sortableChildren: true });
  private readonly drawn = new Map<string, Drawn>();
  /** The cards as a list for `look`, made again after a change of pictures; and its sort keys. */
  private listed: Drawn[] | null = null;
  private keys = new Float64Array(0);
  /** The last camera's order while far handles never told wait for a later frame. */
  private telling: { zoom: number } | null = null;
  private looked = false;
  pixelGrid = true;
  /** Device pixels per CSS pixel, for the sizes asked. */
  ratio = typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1;
  private dirty = true;
  private damage: Damage | null = null;
  private carried: ReadonlySet<string> | null = null;
  private carriedBy = { dx: 0, dy: 0 };
  /** The board the camera last showed: cards outside it are neither packed nor drawn. */
  private seen: Damage | null = null;

  constructor(
    private readonly cache: TextureCache<Texture>,
    private readonly now: () => number = () => performance.now(),
  ) {}

  set(pictures: readonly Picture[]): void {
    this.listed = null;
    this.telling = null;
    const keep = new Set(pictures.map((p) => p.id));
    for (const [id, d] of this.drawn) {
      if (keep.has(id)) continue;
      if (d.drawn) this.damaged(d.drawn.x, d.drawn.y, d.drawn.picture);
      d.handle.release();
      d.view?.destroy();
      d.under?.destroy();
      this.drawn.delete(id);
    }
    pictures.forEach((p, order) => {
      const had = this.drawn.get(p.id);
      if (had) {
        had.picture = p;
        if (had.order !== order) {
          // A card that left the list and came back, or one that went up or down: drawn again in its place.
          had.order = order;
          if (had.view) had.view.zIndex = order;
          if (had.under) had.under.zIndex = order - 0.5;
          if (had.drawn) this.damaged(had.drawn.x, had.drawn.y, had.drawn.picture);
        }
        return;
      }
      const handle = this.cache.handle(p.hash, p.hashed, p.sources, { changed: () => (this.dirty = true), missing: () => (this.dirty = true) });
      this.drawn.set(p.id, { picture: p, view: null, order, told: false, under: null, handle });
    });
    this.dirty = true;
  }

  /**
   * Draws the pictures of `ids` moved by (dx, dy) board units over their places, until told
   * otherwise: a drag moves them without the view handing over a new list on every move.
   */
  carry(ids: ReadonlySet<string> | null, dx = 0, dy = 0): void {
    this.carried = ids && ids.size ? ids : null;
    this.carriedBy = this.carried ? { dx, dy } : { dx: 0, dy: 0 };
    this.dirty = true;
  }

  /** What the frames since the last call changed on the board (null: nothing); the caller draws only that. */
  takeDamage(): Damage | null {
    const d = this.damage;
    this.damage = null;
    return d;
  }

  private damaged(x: number, y: number, p: Picture): void {
    // The ring and its gap lie outside the box.
    const pad = (p.look?.ringPx ?? 2) + 4;
    const d = this.damage;
    const x0 = x - pad;
    const y0 = y - pad;
    const x1 = x + p.w + pad;
    const y1 = y + p.h + pad;
    if (!d) this.damage = { x0, y0, x1, y1 };
    else {
      d.x0 = Math.min(d.x0, x0);
      d.y0 = Math.min(d.y0, y0);
      d.x1 = Math.max(d.x1, x1);
      d.y1 = Math.max(d.y1, y1);
    }
  }

  handleOf(id: string): TextureHandle<Texture> | undefined {
    return this.drawn.get(id)?.handle;
  }

  /**
   * Tells each handle its tier, rank and size for this camera: by tier, then by distance from the
   * view's centre (a quarter unit apart), then by the order the pictures came. It runs on every
   * camera move over every card, so the order is one sort of numbers: tier, distance and index
   * packed into one key.
   */
  look(cam: Camera): void {
    const margin = Math.max(cam.width, cam.height) / cam.zoom;
    const vx0 = cam.x;
    const vy0 = cam.y;
    const vx1 = cam.x + cam.width / cam.zoom;
    const vy1 = cam.y + cam.height / cam.zoom;
    this.seen = { x0: vx0, y0: vy0, x1: vx1, y1: vy1 };
    const cx = (vx0 + vx1) / 2;
    const cy = (vy0 + vy1) / 2;
    const list = (this.listed ??= [...this.drawn.values()]);
    const n = list.length;
    const { slots, span } = packing(n);
    if (this.keys.length < n) this.keys = new Float64Array(n);
    const keys = this.keys.subarray(0, n);
    for (let i = 0; i < n; i++) {
      const p = list[i]!.picture;
      const x1 = p.x + p.w;
      const y1 = p.y + p.h;
      const tier = x1 > vx0 && p.x < vx1 && y1 > vy0 && p.y < vy1 ? 0 : x1 > vx0 - margin && p.x < vx1 + margin && y1 > vy0 - margin && p.y < vy1 + margin ? 1 : 2;
      const dx = p.x + p.w / 2 - cx;
      const dy = p.y + p.h / 2 - cy;
      const dist = Math.min(Math.floor(Math.sqrt(dx * dx + dy * dy) * 4), span - 1);
      keys[i] = (tier * span + dist) * slots + i;
    }
    keys.sort();
    this.telling = { zoom: cam.zoom };
    this.tell();
    this.looked = true;
    this.dirty = true;
  }

  // Tells the handles their tier, rank and size in the last camera's order, but for far ones never
  // told before past this frame's share: those wait for the next frame.
  private tell(): void {
    const t = this.telling;
    const list = this.listed;
    if (!t || !list) return;
    const { slots, span } = packing(list.length);
    let fresh = 0;
    let waiting = false;
    for (let rank = 0; rank < list.length; rank++) {
      const key = this.keys[rank]!;
      const d = list[key % slots]!;
      const tier = Math.floor(key / (span * slots)) as Tier;
      if (!d.told) {
        if (tier === 2 && fresh >= FIRST_FAR_WANTS) {
          waiting = true;
          continue;
        }
        d.told = true;
        fresh++;
      }
      const px = Math.max(d.picture.w, d.picture.h) * t.zoom;
      const size = (tier === 2 ? 128 : sizeFor(px, this.ratio)) as Size;
      d.handle.want(size, tier, rank);
    }
    if (!waiting) this.telling = null;
  }

  /** One frame of the cache, then the cards as they now are; answers whether more frames are due. */
  frame(zoom: number): boolean {
    // A camera moved since the last frame has told this frame's share already.
    if (!this.looked) this.tell();
    this.looked = false;
    this.cache.frame();
    const now = this.now();
    let fading = false;
    const by = this.carriedBy;
    const seen = this.seen;
    for (const [id, d] of this.drawn) {
      const p = d.picture;
      const moved = this.carried?.has(id) ?? false;
      const x = moved ? p.x + by.dx : p.x;
      const y = moved ? p.y + by.dy : p.y;
      const pad = (p.look?.ringPx ?? 2) + 4;
      const inView = !seen || (x + p.w + pad > seen.x0 && x - pad < seen.x1 && y + p.h + pad > seen.y0 && y - pad < seen.y1);
      if (!inView) {
        // Out of sight: nothing to pack; drawn afresh when it comes back.
        if (d.drawn) this.damaged(d.drawn.x, d.drawn.y, d.drawn.picture);
        d.drawn = undefined;
        if (d.view) d.view.visible = false;
        d.under?.destroy();
        d.under = null;
        continue;
      }
      let view = d.view;
      if (!view) {
        view = d.view = new CardView(card({ x, y, width: p.w, height: p.h }));
        view.zIndex = d.order;
        this.layer.addChild(view);
      }
      view.visible = true;
      const tex = d.handle.texture;
      const source = tex?.source;
      const texels = source ? Math.max(source.pixelWidth / p.w, source.pixelHeight / p.h) : 1;
      const grid = this.pixelGrid && source && zoom / texels >= GRID_FROM ? CARD_FLAGS.pixelGrid : 0;
      const f = d.handle.fading;
      const last = d.drawn;
      if (!f && last && same(last.picture, p) && last.x === x && last.y === y && last.texture === tex && last.grid === grid && !d.under) {
        last.picture = p;
        continue;
      }
      if (last) this.damaged(last.x, last.y, last.picture);
      this.damaged(x, y, p);
      d.drawn = { picture: p, texture: tex, grid, x, y };
      const base = {
        x, y, width: p.w, height: p.h, radius: 6,
        fill: abgr(CANVAS_COLORS["ink-850"]), line: abgr(CANVAS_COLORS.line), linePx: 1, ...p.look,
      };
      const textured = tex ? CARD_FLAGS.textured | grid : 0;
      view.set(card({ ...base, flags: (p.look?.flags ?? 0) | textured }), tex);
      if (f) {
        const t = Math.min(1, (now - f.since) / this.cache.settings.fade);
        if (!d.under) {
          // Just under its card: the next card's order is at least one more.
          d.under = new CardView(card(base));
          d.under.zIndex = d.order - 0.5;
          this.layer.addChild(d.under);
        }
        d.under.set(card({ ...base, ring: 0, flags: CARD_FLAGS.textured | grid }), f.texture);
        view.alpha = t;
        fading = true;
      } else {
        d.under?.destroy();
        d.under = null;
        view.alpha = 1;
      }
    }
    this.dirty = false;
    return fading || this.cache.busy || this.telling !== null;
  }

  get needsFrame(): boolean {
    return this.dirty || this.cache.busy || this.telling !== null;
  }
}
