// The canvas renderer on its test page: the real WebGL renderer, texture cache and decode
// workers, over pictures this server makes.
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { equal } from "./assert.mjs";
import { buildPage, shot } from "./harness.mjs";
import { png } from "./png.mjs";

const hashOf = (n) => n.toString(16).padStart(64, "0");
const RED = [220, 40, 40, 255];
const GREEN = [40, 200, 80, 255];

/** Serves the test page and pictures: /pic/<hash>/<size> (16:9), logging every request. */
async function open(page, serve, { setup = {}, stale = new Map(), files = new Map() } = {}) {
  const built = await buildPage("canvas");
  const log = [];
  const made = new Map();
  const site = await serve((path) => {
    const pic = /^\/pic\/([0-9a-f]{64})\/(\d+|o)$/.exec(path);
    if (pic) {
      return (_req, res) => {
        const [, hash, size] = pic;
        log.push({ hash, size, at: Date.now() });
        const interim = size === "512" ? stale.get(hash) : undefined;
        const n = size === "o" ? 4096 : Number(size);
        if (interim && interim.left > 0) {
          interim.left--;
          return res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" }).end(png(n, Math.round((n * 9) / 16), RED));
        }
        const key = `${stale.has(hash)}/${size}`;
        if (!made.has(key)) made.set(key, png(n, Math.round((n * 9) / 16), stale.has(hash) ? GREEN : [60, 110, 170, 255]));
        res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "max-age=31536000" }).end(made.get(key));
      };
    }
    const file = /^\/file\/(.+)$/.exec(path);
    if (file && files.has(file[1])) return (_req, res) => res.writeHead(200, { "Content-Type": "image/png" }).end(files.get(file[1]));
    return undefined;
  }, built.root);
  page.on("close", () => void site.close());
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(site.url + "canvas.html");
  await page.waitForFunction(() => typeof window.canvasTest === "object");
  await page.evaluate((s) => window.canvasTest.load(s), setup);
  return { log, built };
}

const grid = (n, cols, w, h, gap) =>
  Array.from({ length: n }, (_, i) => ({ id: "p" + i, hash: hashOf(i + 1), hashed: true, x: (i % cols) * (w + gap), y: Math.floor(i / cols) * (h + gap), w, h }));

export async function theHarnessGivesWebGL2OnSwiftShaderWithContextLossAndNoWebGPU({ page, serve }) {
  const { built } = await open(page, serve);
  const gl = await page.evaluate(() => window.canvasTest.gl());
  equal(gl.webgl2, true, "WebGL 2");
  equal(/swiftshader/i.test(String(gl.renderer)), true, String(gl.renderer));
  equal(gl.loseContext, true, "WEBGL_lose_context");
  equal(gl.webgpu, false, "no WebGPU");
  equal(await page.evaluate(() => window.canvasTest.t.renderer.name), "webgl");
  // The canvas is a chunk of its own; the library's back ends load from chunks of their own.
  const assets = await readdir(join(built.root, "assets"));
  for (const chunk of ["canvas", "canvas-webgl", "canvas-webgpu"]) {
    const named = new RegExp(`^${chunk}-[\\w-]{8}\\.js$`);
    equal(assets.filter((a) => named.test(a)).length, 1, chunk + ": " + assets.join(" "));
  }
}

// The cache's decodes in flight at once.
const DECODES = 4;

export async function fiveHundredPicturesShowAt128FirstAndTheBigOneComesAndGoesUnderPressure({ page, serve }) {
  // 500 cards all in view at a size that asks for 256; a budget that a 2048 texture strains.
  const { log } = await open(page, serve, { setup: { budget: 24 * 2 ** 20, ratio: 4 } });
  await page.evaluate((items) => {
    const t = window.canvasTest.t;
    t.place(items);
    t.camera(0, 0, 1.5);
  }, grid(500, 25, 32, 18, 2));
  await page.evaluate(() => window.canvasTest.t.idle());
  const first256 = log.findIndex((r) => r.size !== "128");
  const last128 = log.map((r) => r.size).lastIndexOf("128");
  equal(log.filter((r) => r.size === "128").length, 500, "every 128 once");
  // Bigger sizes start once every 128 has: the last few 128s, still in flight beside the first
  // bigger one, may reach the server after it.
  equal(first256 >= 500 - DECODES, true, `a larger size asked for among the 128s (${first256}, the last 128 at ${last128})`);
  const shown = await page.evaluate(() => [...window.canvasTest.t.cache.entries.values()].filter((e) => e.pins.size > 0).length);
  equal(shown >= 500, true, "every picture shows something");
  await shot(page, "canvas-500-cards");

  // Into one picture: it asks 2048.
  const one = hashOf(1);
  await page.evaluate(() => window.canvasTest.t.camera(0, 0, 40));
  await page.evaluate(() => window.canvasTest.t.idle());
  const big = await page.evaluate((h) => window.canvasTest.t.pictures.handleOf("p0").shown?.size, one);
  equal(big, 2048);
  // Out again: the cache is over its budget, the picture goes back to 128 and the 2048 is freed.
  await page.evaluate(() => window.canvasTest.t.camera(0, 0, 0.5));
  await page.evaluate(() => window.canvasTest.t.idle());
  const after = await page.evaluate((h) => ({
    shown: window.canvasTest.t.pictures.handleOf("p0").shown?.size,
    sizes: window.canvasTest.t.sizes(h).map((e) => e.size),
    bytes: window.canvasTest.t.cache.bytes,
  }), one);
  equal(after.shown, 128);
  equal(after.sizes.includes(2048), false, "2048 freed: " + after.sizes.join(","));
  equal(after.bytes <= 24 * 2 ** 20, true, "within budget: " + after.bytes);
}

// 500 decodes and a 2048 texture on the software renderer: each step waits until the cache is
// idle, however long a loaded machine takes; the limit is only a backstop.
fiveHundredPicturesShowAt128FirstAndTheBigOneComesAndGoesUnderPressure.limit = 300_000;

export async function aStillSceneDecodesNothingTwiceAndALostContextKeepsTheDecodedEntries({ page, serve }) {
  const { log } = await open(page, serve);
  await page.evaluate((items) => {
    const t = window.canvasTest.t;
    t.place(items);
    t.camera(0, 0, 1);
  }, grid(40, 8, 150, 84, 8));
  await page.evaluate(() => window.canvasTest.t.settle());
  const settled = log.length;
  await page.evaluate(() => window.canvasTest.t.frames(30));
  equal(log.length, settled, "nothing fetched again");
  equal(new Set(log.map((r) => r.hash + r.size)).size, log.length, "no address twice");

  // Lose the context, then ask for new pictures: they decode, but nothing uploads.
  const lost = await page.evaluate(async (items) => {
    const t = window.canvasTest.t;
    const ext = t.renderer.gl.getExtension("WEBGL_lose_context");
    ext.loseContext();
    await new Promise((r) => setTimeout(r, 50));
    const before = t.cache.stats.uploads;
    t.place(items);
    t.camera(0, 0, 1);
    for (let i = 0; i < 60 && [...t.cache.entries.values()].some((e) => e.state === "queued" || e.state === "decoding"); i++) {
      await new Promise((r) => setTimeout(r, 30));
      t.cache.frame();
    }
    const decoded = [...t.cache.entries.values()].filter((e) => e.state === "decoded").length;
    const uploads = t.cache.stats.uploads - before;
    ext.restoreContext();
    await new Promise((r) => setTimeout(r, 100));
    for (let i = 0; i < 20; i++) t.frame();
    const after = [...t.cache.entries.values()].filter((e) => e.state === "decoded").length;
    return { decoded, uploads, after };
  }, grid(48, 8, 150, 84, 8));
  equal(lost.uploads, 0, "no uploads while lost");
  equal(lost.decoded >= 8, true, "decoded entries kept: " + lost.decoded);
  equal(lost.after, 0, "uploaded once the context is back");
}

export async function anInterimPictureIsFetchedAgainAfterOneAndTwoSecondsAndCrossFades({ page, serve }) {
  const hash = hashOf(777);
  // A slower fade, so that a frame lands mid fade when a loaded machine draws them far apart.
  const { log } = await open(page, serve, { stale: new Map([[hash, { left: 2 }]]), setup: { ratio: 1, fade: 1000 } });
  await page.evaluate((h) => {
    const t = window.canvasTest.t;
    t.place([{ id: "s", hash: h, hashed: true, x: 0, y: 0, w: 400, h: 225 }]);
    t.camera(-40, -40, 1);
    window.__fades = [];
    window.__hold = false;
    const run = () => {
      if (window.__hold) return;
      t.frame();
      const f = t.pictures.handleOf("s").fading;
      if (f) window.__fades.push(performance.now() - f.since);
      requestAnimationFrame(run);
    };
    run();
  }, hash);
  // The fade starts after the two retries (3 s) and a decode: more than `until` waits on a loaded machine.
  await page.waitForFunction(() => window.__fades.length > 0, undefined, { timeout: 20_000 });
  const big = log.filter((r) => r.size === "512");
  equal(big.length, 3, "fetched three times");
  const gaps = [big[1].at - big[0].at, big[2].at - big[1].at];
  // Not sooner than 1 s and 2 s; a page beside a busy build runs its timers up to 1.5 s late.
  equal(gaps[0] >= 950 && gaps[0] < 2500, true, "first retry after 1 s: " + gaps[0]);
  equal(gaps[1] >= 1950 && gaps[1] < 4000, true, "second after 2 s: " + gaps[1]);
  // Held mid fade (the last frame stays on screen): red below, green above, partly.
  await page.waitForFunction(() => window.__fades.at(-1) > 250 && (window.__hold = true), undefined, { timeout: 30_000 });
  const mid = await page.evaluate(() => {
    const t = window.canvasTest.t;
    const gl = t.renderer.gl;
    const out = new Uint8Array(4);
    t.board.render();
    gl.readPixels(240, gl.drawingBufferHeight - 153, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
    return [...out];
  });
  await shot(page, "canvas-cross-fade");
  equal(mid[0] > 60 && mid[1] > 60, true, "a mix of both: " + mid);
  await page.evaluate(() => {
    window.__hold = false;
    const run = () => (window.canvasTest.t.frame(), window.__hold || requestAnimationFrame(run));
    run();
  });
  await page.waitForFunction(() => window.canvasTest.t.pictures.handleOf("s").fading === null, undefined, { timeout: 30_000 });
  const done = await page.evaluate(() => window.canvasTest.t.pixel(240, 152));
  equal(done[1] > 150 && done[0] < 80, true, "the final picture: " + done);
}

anInterimPictureIsFetchedAgainAfterOneAndTwoSecondsAndCrossFades.limit = 40_000;

export async function readBackShowsTheRadiusTheDashedRingAndThePixelGridAtZoom8({ page, serve }) {
  // 16 × 16 pixels of two colours in checks, on a card of 16 × 16 units.
  const checks = png(16, 16, [0, 0, 0, 255], (x, y) => ((x + y) % 2 ? [230, 230, 230, 255] : [200, 200, 200, 255]));
  await open(page, serve, { files: new Map([["checks", checks]]) });
  const look = await page.evaluate(() => {
    const { c } = window.canvasTest.t;
    return { ring: c.abgr(0x6e8ff5), flags: c.CARD_FLAGS.dashedRing, radius: 3 };
  });
  await page.evaluate((look) => {
    const t = window.canvasTest.t;
    t.place([
      { id: "a", hash: "checks", hashed: false, x: 0, y: 0, w: 16, h: 16, look: { ...look, ringPx: 2 } },
      { id: "b", hash: "checks", hashed: false, x: 24, y: 0, w: 16, h: 16 },
    ]);
    t.camera(-2, -2, 1);
  }, look);
  await page.evaluate(() => window.canvasTest.t.settle());
  await shot(page, "canvas-zoom-1");
  await page.evaluate(() => window.canvasTest.t.camera(-2, -2, 8));
  await page.evaluate(() => window.canvasTest.t.settle());
  await shot(page, "canvas-zoom-8");
  const px = (x, y) => page.evaluate(([x, y]) => window.canvasTest.t.pixel(x, y), [x, y]);
  const bg = [0x14, 0x14, 0x14];
  const near = (a, b, d = 12) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= d);
  // Card a spans CSS pixels 16..144. Its corner lies outside the radius: background.
  equal(near(await px(16.5, 16.5), bg), true, "rounded corner");
  // Texel centres are the picture's colours; texel edges carry the darker grid.
  const centre = await px(16 + 8 * 4 + 4, 16 + 8 * 5 + 4);
  const edge = await px(16 + 8 * 4, 16 + 8 * 5 + 4);
  equal(centre[0] > 190, true, "texel centre " + centre);
  equal(edge[0] < centre[0] - 40, true, `grid line ${edge} against ${centre}`);
  // The ring, 1 px out and 2 px wide, is dashed along the top edge.
  const ring = [];
  for (let x = 40; x < 120; x++) ring.push(await px(x, 13.5));
  const lit = ring.filter((p) => p[2] > 150).length;
  equal(lit > 20 && lit < 60, true, "dashes along the ring: " + lit + " of " + ring.length);
  // The second card has no ring.
  equal(near(await px(16 + 24 * 8 + 60, 13.5), bg), true, "no ring on the plain card");
}

export async function picturesHandedOverAsPixelsDrawAsTheirBitmapsWholeInStripsAndHalfTransparent({ page, serve }) {
  // A small picture (whole), a big one (cut into strips) and a half transparent one.
  const files = new Map([
    ["small", png(160, 90, [200, 60, 30, 255])],
    ["big", png(1400, 800, [30, 160, 90, 255])],
    ["clear", png(160, 90, [60, 110, 170, 128])],
  ]);
  const items = [
    { id: "small", hash: "small", hashed: false, x: 0, y: 0, w: 160, h: 90 },
    { id: "big", hash: "big", hashed: false, x: 180, y: 0, w: 160, h: 90 },
    { id: "clear", hash: "clear", hashed: false, x: 360, y: 0, w: 160, h: 90 },
  ];
  const drawn = {};
  for (const pixels of [false, true]) {
    await open(page, serve, { files, setup: { pixels } });
    drawn[pixels] = await page.evaluate(async (items) => {
      const t = window.canvasTest.t;
      t.place(items);
      t.camera(0, 0, 1);
      await t.settle();
      const strips = [...t.cache.entries.values()].find((e) => e.hash === "big")?.source?.strips?.length ?? 0;
      return { pool: { pixels: t.pool.pixels, here: t.pool.here }, strips, at: items.map((p) => t.pixel(p.x + 80, p.y + 45)) };
    }, items);
  }
  const [bitmaps, pixels] = [drawn.false, drawn.true];
  equal(JSON.stringify(bitmaps.pool), JSON.stringify({ pixels: false, here: false }), "bitmaps from the workers");
  equal(JSON.stringify(pixels.pool), JSON.stringify({ pixels: true, here: false }), "pixels from the workers");
  equal(pixels.strips > 1, true, "the big picture in strips: " + pixels.strips);
  const near = (a, b, d = 4) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= d);
  // Half of (60, 110, 170) over the board's (20, 20, 20).
  const want = [[200, 60, 30], [30, 160, 90], [40, 65, 95]];
  items.forEach((p, i) => {
    equal(near(bitmaps.at[i], want[i]), true, `${p.id} from bitmaps: ${bitmaps.at[i]}`);
    equal(near(pixels.at[i], want[i]), true, `${p.id} from pixels: ${pixels.at[i]}`);
  });
}

export async function aCardOutsideTheViewDrawsOnceCarriedOrMovedIntoIt({ page, serve }) {
  await open(page, serve);
  const near = (a, b, d = 12) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= d);
  const at = await page.evaluate(async () => {
    const t = window.canvasTest.t;
    const pic = (id, x) => ({ id, hash: id.repeat(64), hashed: true, x, y: 0, w: 160, h: 90 });
    const seen = [];
    const step = async (change) => (change(), await t.settle(), seen.push(t.pixel(400, 45)));
    await step(() => (t.place([pic("a", 0), pic("b", 3000)]), t.camera(0, 0, 1)));
    // Carried in from outside the view, then moved in, then carried out again.
    await step(() => t.pictures.carry(new Set(["b"]), -2700, 0));
    await step(() => (t.pictures.carry(null), t.place([pic("a", 0), pic("b", 320)])));
    await step(() => t.pictures.carry(new Set(["b"]), 2000, 0));
    return seen;
  });
  const [board, picture] = [[20, 20, 20], [60, 110, 170]];
  ["at first", "carried in", "moved in", "carried out"].forEach((what, i) =>
    equal(near(at[i], i === 0 || i === 3 ? board : picture), true, `${what}: ${at[i]}`),
  );
}

export async function cardsDrawInTheOrderOfTheListEvenOneThatLeftItAndCameBack({ page, serve }) {
  const files = new Map([["old", png(160, 90, [200, 60, 30, 255])], ["new", png(160, 90, [30, 160, 90, 255])]]);
  await open(page, serve, { files });
  const at = await page.evaluate(async () => {
    const t = window.canvasTest.t;
    const pic = (id, x) => ({ id, hash: id, hashed: false, x, y: 0, w: 160, h: 90 });
    // The old card leaves the list (off the view's neighbourhood) while a new one comes; back
    // again it is still first in the canvas's order, so the new card overlapping it draws over it.
    t.place([pic("old", 0)]);
    t.camera(0, 0, 1);
    await t.settle();
    t.place([pic("new", 300)]);
    t.camera(0, 0, 1);
    await t.settle();
    t.place([pic("old", 0), pic("new", 80)]);
    t.camera(0, 0, 1);
    await t.settle();
    return t.pixel(120, 45);
  });
  const near = (a, b, d = 12) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= d);
  equal(near(at, [30, 160, 90]), true, "the newer card on top: " + at);
}
