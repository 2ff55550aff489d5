// The canvas renderer: one WebGL renderer and one texture cache per page.
import type { Texture } from "pixi.js";
import { watchAllRevisions } from "../../media";
import { TextureCache, type SETTINGS } from "./cache";
import { DecodePool } from "./decode";
import { PixiGpu } from "./gpu";
import { canvasRenderer } from "./renderer";

export { canvasRenderer, Board } from "./renderer";
export { CardView, CARD_FLAGS, abgr, card } from "./card";
export type { CardPrimitive } from "./card";
export { TextureCache, TextureHandle, SETTINGS, SIZES, FALLBACK, TIERS } from "./cache";
export type { Decoded, Decoder, Gpu, Entry as CacheEntry, EntryState, Size, Tier, HandleListener } from "./cache";
export { DecodePool, decodeHere } from "./decode";
export type { PoolOptions } from "./decode";
export { PixiGpu, StripSource } from "./gpu";
export { PictureBoard } from "./board";
export type { Picture, Camera, Damage } from "./board";

let cache: Promise<TextureCache<Texture>> | undefined;

/** The page's texture cache on the page's renderer; "media_ready" refreshes a picture's entries. */
export function textureCache(settings: Partial<typeof SETTINGS> = {}): Promise<TextureCache<Texture>> {
  cache ??= (async () => {
    const renderer = await canvasRenderer();
    const gpu = new PixiGpu(renderer);
    const c = new TextureCache<Texture>(new DecodePool({ takes: (b) => gpu.takes(b) }), gpu, settings);
    watchAllRevisions((hash) => c.refresh(hash));
    return c;
  })();
  return cache;
}
