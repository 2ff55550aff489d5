import { afterEach, describe, expect, it, vi } from "vitest";
import { readRanges, schemePlays } from "../../src/media";

const MAC = { platform: "MacIntel", userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15" };
const LINUX = { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" };

/** A scheme that answers at most `piece` bytes of `file` for each range, as the program's does. */
function scheme(file: Uint8Array, piece: number, status = 206) {
  return vi.fn(async (_url: string, init?: RequestInit) => {
    const from = Number(/bytes=(\d+)-/.exec(new Headers(init?.headers).get("range") ?? "")?.[1] ?? 0);
    const body = file.slice(from, from + piece);
    return new Response(body, {
      status,
      headers: { "content-type": "video/mp4", "content-range": `bytes ${from}-${from + body.length - 1}/${file.length}` },
    });
  });
}

describe("video sources", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("plays the scheme's address on the Mac and outside the shell, a read blob elsewhere", () => {
    expect(schemePlays(MAC, true)).toBe(true);
    expect(schemePlays(LINUX, false)).toBe(true);
    expect(schemePlays(LINUX, true)).toBe(false);
  });

  it("reads a file in the ranges the scheme answers, in order", async () => {
    const file = Uint8Array.from({ length: 10 }, (_, i) => i);
    const fetch = scheme(file, 4);
    vi.stubGlobal("fetch", fetch);
    const blob = await readRanges("quorvella://localhost/clip");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(file);
    expect(blob.type).toBe("video/mp4");
    expect(fetch.mock.calls.map(([, init]) => new Headers(init?.headers).get("range"))).toEqual(["bytes=0-", "bytes=4-", "bytes=8-"]);
  });

  it("fails on a missing file and on an empty piece instead of waiting", async () => {
    vi.stubGlobal("fetch", scheme(new Uint8Array(3), 4, 404));
    await expect(readRanges("quorvella://localhost/gone")).rejects.toThrow("status 404 at 0");
    vi.stubGlobal("fetch", scheme(new Uint8Array(3), 0));
    await expect(readRanges("quorvella://localhost/stuck")).rejects.toThrow("an empty range at 0");
  });
});
