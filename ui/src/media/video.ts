import { useEffect, useState } from "react";
import { IN_SHELL } from "../commands/bridge";
import { keyPlatform } from "../shortcuts/keys";
import { fileAddress } from "./addresses";

/**
 * Whether a <video> takes a media-scheme address itself. WebKitGTK hands a video's address
 * straight to GStreamer, which has no source for a custom scheme (the element fails with
 * MEDIA_ERR_SRC_NOT_SUPPORTED); the Mac's web view asks the scheme handler, ranges and all.
 */
export function schemePlays(nav: { platform?: string; userAgent?: string } | undefined = globalThis.navigator, inShell = IN_SHELL): boolean {
  return !inShell || keyPlatform(nav) === "mac";
}

/** The file at a media-scheme address, read in the ranges the scheme answers (each at most a piece). */
export async function readRanges(address: string, signal?: AbortSignal): Promise<Blob> {
  const parts: ArrayBuffer[] = [];
  let type = "video/mp4";
  for (let at = 0, total = Infinity; at < total; ) {
    const res = await fetch(address, { headers: { Range: `bytes=${at}-` }, signal });
    if (res.status === 200) return res.blob();
    if (res.status !== 206) throw new Error(`status ${res.status} at ${at}`);
    type = res.headers.get("content-type") ?? type;
    const size = /\/(\d+)\s*$/.exec(res.headers.get("content-range") ?? "");
    const piece = await res.arrayBuffer();
    if (piece.byteLength === 0) throw new Error(`an empty range at ${at}`);
    parts.push(piece);
    at += piece.byteLength;
    total = size ? Number(size[1]) : at;
  }
  return new Blob(parts, { type });
}

/**
 * What a <video> of a film file plays: the scheme's address where the player takes it, else
 * the file read through the scheme as a blob, given up when the video goes. `failed` once the
 * read failed.
 */
export function useVideoSource(path: string | null | undefined): { src: string | undefined; failed: boolean } {
  const direct = schemePlays();
  const [read, setRead] = useState<{ path: string; src?: string; failed: boolean } | null>(null);
  useEffect(() => {
    if (direct || !path) return;
    const stop = new AbortController();
    let made: string | undefined;
    setRead({ path, failed: false });
    readRanges(fileAddress(path), stop.signal).then(
      (blob) => {
        if (stop.signal.aborted) return;
        made = URL.createObjectURL(blob);
        setRead({ path, src: made, failed: false });
      },
      () => stop.signal.aborted || setRead({ path, failed: true }),
    );
    return () => {
      stop.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [direct, path]);
  if (!path) return { src: undefined, failed: false };
  if (direct) return { src: fileAddress(path), failed: false };
  return read?.path === path ? { src: read.src, failed: read.failed } : { src: undefined, failed: false };
}
