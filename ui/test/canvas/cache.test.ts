import { describe, expect, it } from "vitest";
import { TextureCache, type Decoded, type Decoder, type Gpu, type Size } from "../../src/canvas/render/cache";

// A decoder that answers from a table of addresses (missing ones fail) and a GPU of counters.
function rig(answers: Record<string, { w: number; h: number; stale?: boolean }>, budget?: number) {
  const asked: string[] = [];
  const decoder: Decoder = {
    async decode(url) {
      asked.push(url);
      const a = answers[url];
      if (!a) throw new Error("HTTP 404");
      return { width: a.w, height: a.h, stale: a.stale ?? false, bitmap: null } satisfies Decoded;
    },
  };
  let lost = false;
  const freed: string[] = [];
  const gpu: Gpu<{ id: string; resident: boolean }> = {
    lost: () => lost,
    make: (d) => ({ id: `${d.width}x${d.height}`, resident: false }),
    fill: (t) => void (t.resident = true),
    resident: (t) => t.resident,
    free: (t) => void freed.push(t.id),
  };
  let now = 0;
  const cache = new TextureCache(decoder, gpu, budget ? { budget } : {}, () => now);
  const run = async (frames = 5) => {
    for (let i = 0; i < frames; i++) {
      await new Promise((r) => setTimeout(r, 0));
      cache.frame();
    }
  };
  return { cache, asked, freed, run, lose: (v: boolean) => (lost = v), tick: (ms: number) => (now += ms) };
}

const at = (hash: string) => (size: Size) => [`/img/${hash}/${size}`, `/thumb/${hash}`, `/file/${hash}`];

describe("the texture cache", () => {
  it("falls back through the alternative addresses, counts those as stale, and is missing when all fail", async () => {
    const r = rig({ "/thumb/a": { w: 128, h: 72 } });
    const shown: unknown[] = [];
    const missing: string[] = [];
    const a = r.cache.handle("a", true, at("a"), { changed: (t) => shown.push(t) });
    const b = r.cache.handle("b", true, at("b"), { missing: () => missing.push("b") });
    a.want(128, 0, 0);
    b.want(512, 0, 1);
    await r.run();
    expect(r.asked.filter((u) => u.includes("/a"))).toEqual(["/img/a/128", "/thumb/a"]);
    expect(a.texture).toMatchObject({ id: "128x72" });
    expect(r.cache.entries.get("a/128")).toMatchObject({ state: "ready", stale: true });
    expect(b.missing).toBe(true);
    expect(missing).toEqual(["b"]);
    // The file arrives: the failed entries are queued again.
    r.asked.length = 0;
    r.cache.refresh("b");
    await r.run();
    expect(r.asked).toContain("/img/b/512");
  });

  it("retries a stale picture after 1 s, then 2 s, and stops after six", async () => {
    const r = rig({ "/img/s/128": { w: 128, h: 72, stale: true } });
    const s = r.cache.handle("s", true, at("s"));
    s.want(128, 0, 0);
    await r.run();
    const fetched = () => r.asked.filter((u) => u === "/img/s/128").length;
    expect(fetched()).toBe(1);
    r.tick(999);
    await r.run();
    expect(fetched()).toBe(1);
    r.tick(1);
    await r.run();
    expect(fetched()).toBe(2);
    r.tick(1999);
    await r.run();
    expect(fetched()).toBe(2);
    r.tick(1);
    await r.run();
    expect(fetched()).toBe(3);
    for (let i = 0; i < 10; i++) {
      r.tick(64_000);
      await r.run();
    }
    expect(fetched()).toBe(7);
  });

  it("uploads nothing while the context is lost and keeps what was decoded", async () => {
    const r = rig({ "/img/c/128": { w: 128, h: 72 } });
    r.lose(true);
    const c = r.cache.handle("c", true, at("c"));
    c.want(128, 0, 0);
    await r.run();
    expect(r.cache.entries.get("c/128")?.state).toBe("decoded");
    expect(c.texture).toBeNull();
    r.lose(false);
    await r.run(1);
    expect(c.texture).toMatchObject({ id: "128x72" });
    expect(r.asked).toEqual(["/img/c/128"]);
  });

  it("under pressure moves the rest back to 128 and frees the bigger textures", async () => {
    const answers: Record<string, { w: number; h: number }> = {};
    for (const h of ["p", "q"]) for (const s of [128, 1024]) answers[`/img/${h}/${s}`] = { w: s, h: s };
    const r = rig(answers, 1024 * 1024 * 4 * 1.5);
    const p = r.cache.handle("p", true, at("p"));
    const q = r.cache.handle("q", true, at("q"));
    p.want(1024, 0, 0);
    await r.run();
    q.want(1024, 0, 1);
    p.want(1024, 2, 0);
    await r.run();
    expect(q.shown?.size).toBe(1024);
    expect(p.shown?.size).toBe(128);
    expect(r.freed).toContain("1024x1024");
    expect(r.cache.bytes).toBeLessThanOrEqual(r.cache.settings.budget);
  });

  it("starts each next decode in the order the latest wants left", async () => {
    // One decode at a time, each ended by hand.
    const asked: string[] = [];
    const ends: (() => void)[] = [];
    const decoder: Decoder = {
      decode: (url) => new Promise((done) => (asked.push(url), ends.push(() => done({ width: 128, height: 72, stale: false, bitmap: null })))),
    };
    const gpu: Gpu<object> = { lost: () => false, make: () => ({}), fill: () => {}, resident: () => true, free: () => {} };
    const cache = new TextureCache(decoder, gpu, { decodes: 1 });
    const [a, b, c, d] = ["a", "b", "c", "d"].map((k) => cache.handle(k, true, (s) => [`/img/${k}/${s}`]));
    a!.want(128, 0, 0);
    b!.want(128, 0, 1);
    c!.want(128, 0, 2);
    await Promise.resolve();
    const end = async () => {
      ends.shift()!();
      for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
    };
    // C moves ahead of B while A decodes; then a picture wanted only now comes ahead of B.
    c!.want(128, 0, 1);
    b!.want(128, 1, 2);
    await end();
    expect(asked).toEqual(["/img/a/128", "/img/c/128"]);
    d!.want(128, 0, 0);
    await end();
    await end();
    expect(asked).toEqual(["/img/a/128", "/img/c/128", "/img/d/128", "/img/b/128"]);
  });
});
