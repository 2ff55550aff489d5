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
  view: CardView;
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

export class PictureBoard {
  readonly layer = new Container();
  private readonly drawn = new Map<string, Drawn>();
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
    const keep = new Set(pictures.map((p) => p.id));
    for (const [id, d] of this.drawn) {
      if (keep.has(id)) continue;
      if (d.drawn) this.damaged(d.drawn.x, d.drawn.y, d.drawn.picture);
      d.handle.release();
      d.view.destroy();
      d.under?.destroy();
      this.drawn.delete(id);
    }
    for (const p of pictures) {
      const had = this.drawn.get(p.id);
      if (had) {
        had.picture = p;
        continue;
      }
      const view = new CardView(card({ x: p.x, y: p.y, width: p.w, height: p.h }));
      const handle = this.cache.handle(p.hash, p.hashed, p.sources, { changed: () => (this.dirty = true), missing: () => (this.dirty = true) });
      this.layer.addChild(view);
      this.drawn.set(p.id, { picture: p, view, under: null, handle });
    }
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

  /** Tells each handle its tier, rank and size for this camera. */
  look(cam: Camera): void {
    const margin = Math.max(cam.width, cam.height) / cam.zoom;
    const vx0 = cam.x;
    const vy0 = cam.y;
    const vx1 = cam.x + cam.width / cam.zoom;
    const vy1 = cam.y + cam.height / cam.zoom;
    this.seen = { x0: vx0, y0: vy0, x1: vx1, y1: vy1 };
    const cx = (vx0 + vx1) / 2;
    const cy = (vy0 + vy1) / 2;
    const order = [...this.drawn.values()].map((d) => {
      const p = d.picture;
      const inside = (m: number) => p.x + p.w > vx0 - m && p.x < vx1 + m && p.y + p.h > vy0 - m && p.y < vy1 + m;
      const tier: Tier = inside(0) ? 0 : inside(margin) ? 1 : 2;
      const dist = Math.hypot(p.x + p.w / 2 - cx, p.y + p.h / 2 - cy);
      return { d, tier, dist };
    });
    order.sort((a, b) => a.tier - b.tier || a.dist - b.dist);
    order.forEach(({ d, tier }, rank) => {
      const px = Math.max(d.picture.w, d.picture.h) * cam.zoom;
      const size = (tier === 2 ? 128 : sizeFor(px, this.ratio)) as Size;
      d.handle.want(size, tier, rank);
    });
    this.dirty = true;
  }

  /** One frame of the cache, then the cards as they now are; answers whether more frames are due. */
  frame(zoom: number): boolean {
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
        d.view.visible = false;
        d.under?.destroy();
        d.under = null;
        continue;
      }
      d.view.visible = true;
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
      d.view.set(card({ ...base, flags: (p.look?.flags ?? 0) | textured }), tex);
      if (f) {
        const t = Math.min(1, (now - f.since) / this.cache.settings.fade);
        if (!d.under) {
          d.under = new CardView(card(base));
          this.layer.addChildAt(d.under, this.layer.getChildIndex(d.view));
        }
        d.under.set(card({ ...base, ring: 0, flags: CARD_FLAGS.textured | grid }), f.texture);
        d.view.alpha = t;
        fading = true;
      } else {
        d.under?.destroy();
        d.under = null;
        d.view.alpha = 1;
      }
    }
    this.dirty = false;
    return fading || this.cache.busy;
  }

  get needsFrame(): boolean {
    return this.dirty || this.cache.busy;
  }
}
