import { listen } from "../cache/events";
import { withRevision, withoutRevision } from "./addresses";

// Revision per content hash, raised by every "media_ready" for it.
const revisions = new Map<string, number>();
const byHash = new Map<string, Set<() => void>>();
const everyone = new Set<(hash: string) => void>();

export function revisionOf(hash: string | undefined): number {
  return hash ? (revisions.get(hash) ?? 0) : 0;
}

export function watchRevision(hash: string, watcher: () => void): () => void {
  let set = byHash.get(hash);
  if (!set) byHash.set(hash, (set = new Set()));
  set.add(watcher);
  return () => {
    set!.delete(watcher);
    if (set!.size === 0) byHash.delete(hash);
  };
}

export function watchAllRevisions(watcher: (hash: string) => void): () => void {
  everyone.add(watcher);
  return () => everyone.delete(watcher);
}

/** A file arrived: raise its revision, tell who watches, and reload every other picture showing it. */
export function mediaReady(hash: string, root: ParentNode = document): void {
  const h = hash.toLowerCase();
  const n = revisionOf(h) + 1;
  revisions.set(h, n);
  for (const w of [...(byHash.get(h) ?? [])]) w();
  for (const w of [...everyone]) w(h);
  for (const img of root.querySelectorAll<HTMLImageElement>("img:not([data-sized]):not([data-plain])")) {
    const address = img.dataset.brokenSrc ?? img.getAttribute("src") ?? "";
    if (address.startsWith("data:") || !address.toLowerCase().includes(h)) continue;
    img.src = withRevision(withoutRevision(address), n);
  }
}

const TILE_VAR = "--color-ink-800";
let tile: string | undefined;

/** The neutral tile: a 32 × 32 SVG in the page's ink-800. */
export function neutralTile(): string {
  if (tile === undefined) {
    const colour = getComputedStyle(document.documentElement).getPropertyValue(TILE_VAR).trim() || "#2e2e2e";
    tile =
      "data:image/svg+xml," +
      encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" fill="${colour}"/></svg>`);
  }
  return tile;
}

/** Forgets the tile so it is made again from the variable (after the style sheet sets it). */
export function resetNeutralTile(): void {
  tile = undefined;
}

/**
 * Every picture of the page that fails to load turns into the neutral tile, its address kept
 * aside; a later load of a real address clears the mark. Sized and plain pictures handle their own.
 */
export function installBrokenPictures(root: Document = document): () => void {
  const onError = (e: Event) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || img.dataset.sized !== undefined || img.dataset.plain !== undefined) return;
    const src = img.getAttribute("src") ?? "";
    if (src.startsWith("data:")) return;
    img.dataset.brokenSrc = src;
    img.dataset.broken = "";
    img.src = neutralTile();
  };
  const onLoad = (e: Event) => {
    const img = e.target;
    if (!(img instanceof HTMLImageElement) || img.dataset.broken === undefined) return;
    if ((img.getAttribute("src") ?? "").startsWith("data:")) return;
    delete img.dataset.broken;
    delete img.dataset.brokenSrc;
  };
  root.addEventListener("error", onError, true);
  root.addEventListener("load", onLoad, true);
  return () => {
    root.removeEventListener("error", onError, true);
    root.removeEventListener("load", onLoad, true);
  };
}

/** Follows "media_ready" for the whole page. */
export function followMediaReady(): Promise<() => void> {
  return listen((e) => {
    if (e.type === "media_ready" && typeof e.hash === "string") mediaReady(e.hash);
  });
}
