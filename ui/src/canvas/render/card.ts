// The one primitive the canvas draws: a box with rounded corners, a solid or dashed line and
// ring, an optional picture sampled with a mip bias, and the grid of the picture's pixels.
// Every card goes through our own batcher ("card"), so a board of thousands is a few draws.
import { Texture, ViewContainer, type BLEND_MODES, type Batch, type BatchableQuadElement, type Batcher, type Bounds, type Matrix, type Topology } from "pixi.js";

export const CARD_FLAGS = { textured: 1, dashedLine: 2, dashedRing: 4, pixelGrid: 8 } as const;

/** One drawn box, in canvas units; colours as 32-bit ABGR with alpha. */
export interface CardPrimitive {
  x: number;
  y: number;
  width: number;
  height: number;
  /** The texture rectangle: left, top, right, bottom in texture coordinates. */
  img: [number, number, number, number];
  fill: number;
  line: number;
  ring: number;
  radius: number;
  linePx: number;
  ringPx: number;
  flags: number;
}

/** 0xRRGGBB and an alpha in 0..1 as packed ABGR. */
export function abgr(rgb: number, alpha = 1): number {
  const a = Math.round(Math.min(1, Math.max(0, alpha)) * 255);
  return ((a << 24) | ((rgb & 0xff) << 16) | (rgb & 0xff00) | ((rgb >> 16) & 0xff)) >>> 0;
}

// A ring sits this far outside the box, in CSS pixels.
export const RING_GAP = 1;

export function card(fields: Partial<CardPrimitive> & Pick<CardPrimitive, "x" | "y" | "width" | "height">): CardPrimitive {
  return { img: [0, 0, 1, 1], fill: 0, line: 0, ring: 0, radius: 0, linePx: 1, ringPx: 2, flags: 0, ...fields };
}

/** What the batcher packs for one card: the primitive, its texture and its transform. */
export class BatchableCard implements BatchableQuadElement {
  batcherName = "card";
  topology: Topology = "triangle-list";
  packAsQuad = true as const;
  attributeSize = 4 as const;
  indexSize = 6 as const;
  roundPixels: 0 | 1 = 0;
  texture: Texture = Texture.WHITE;
  transform!: Matrix;
  bounds!: Bounds;
  view!: CardView;
  _textureId = 0;
  _attributeStart = 0;
  _indexStart = 0;
  _batcher: Batcher = null!;
  _batch: Batch = null!;
  get blendMode(): BLEND_MODES {
    return this.view.groupBlendMode;
  }
  get color(): number {
    return this.view.groupColorAlpha;
  }
  reset(): void {
    this._batcher = null!;
    this._batch = null!;
  }
  destroy(): void {
    this.reset();
  }
}

/** A card on the board; change it through `set`. */
export class CardView extends ViewContainer {
  override readonly renderPipeId = "card";
  readonly batched = true;
  card: CardPrimitive;
  private tex: Texture = Texture.WHITE;

  constructor(c: CardPrimitive) {
    super({});
    this.card = c;
  }

  get texture(): Texture {
    return this.tex;
  }

  set(c: CardPrimitive, texture: Texture | null = this.tex): void {
    this.card = c;
    this.tex = texture ?? Texture.WHITE;
    this.onViewUpdate();
  }

  protected updateBounds(): void {
    const c = this.card;
    const pad = c.ringPx + RING_GAP + 1;
    this._bounds.minX = c.x - pad;
    this._bounds.minY = c.y - pad;
    this._bounds.maxX = c.x + c.width + pad;
    this._bounds.maxY = c.y + c.height + pad;
  }
}

