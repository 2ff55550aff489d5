import { IN_SHELL } from "../commands/bridge";

export const SIZE_LADDER = [128, 256, 512, 1024, 2048] as const;
const SCHEME = "quorvella://localhost/";
const HASHED = /([0-9a-f]{64})\.[a-z0-9]+$/i;

const isData = (path: string) => path.startsWith("data:");

/**
 * A film-folder path as an address of the media scheme (its slashes encoded too); an address the
 * core already made of the scheme (a person's photo) stays as it is.
 */
export function fileAddress(path: string, inShell = IN_SHELL): string {
  if (isData(path) || !inShell || path.startsWith(SCHEME)) return path;
  return SCHEME + encodeURIComponent(path);
}

/** The first size of the ladder that covers cssPixels on this display, else the largest. */
export function sizeFor(cssPixels: number, ratio = typeof window !== "undefined" ? window.devicePixelRatio || 1 : 1): number {
  const px = cssPixels * ratio;
  return SIZE_LADDER.find((s) => s >= px) ?? 2048;
}

/** The content hash a path ends in, lower case; undefined when it has none. */
export function hashOf(path: string): string | undefined {
  if (isData(path)) return undefined;
  return HASHED.exec(path)?.[1]?.toLowerCase();
}

export function sizeAddress(hash: string, size: number): string {
  return `${SCHEME}img/${hash}/${size}`;
}

export function pictureAddress(path: string, size: number, inShell = IN_SHELL): string {
  const hash = hashOf(path);
  return hash && inShell ? sizeAddress(hash, size) : fileAddress(path, inShell);
}

/** Where a picture may load from, best first, each once. */
export function sources(path: string, thumb: string | null | undefined, size: number, inShell = IN_SHELL): string[] {
  const all = [pictureAddress(path, size, inShell), ...(thumb ? [fileAddress(thumb, inShell)] : []), fileAddress(path, inShell)];
  return [...new Set(all)];
}

/** The address with its revision as "r=n" (nothing for 0 or a "data:" address). */
export function withRevision(address: string, n: number): string {
  if (n === 0 || isData(address)) return address;
  return address + (address.includes("?") ? "&" : "?") + "r=" + n;
}

/** The address without a trailing revision query. */
export function withoutRevision(address: string): string {
  return address.replace(/[?&]r=\d+$/, "");
}
