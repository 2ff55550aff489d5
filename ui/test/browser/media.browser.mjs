import { readdir } from "node:fs/promises";
import { equal, until } from "./assert.mjs";
import { DIST } from "./harness.mjs";
import { png } from "./png.mjs";

const COVER = `/images/${"a1".repeat(32)}.png`;
const answer = (body, headers = {}) => (_req, res) => res.writeHead(200, { "Content-Type": "image/png", ...headers }).end(body);

// Home with one cover picture in all, at `path`, once the cards are read again.
async function onlyCover(page, path) {
  await page.evaluate((path) => {
    for (const f of window.__mock.core.films) f.cover = [];
    window.__mock.core.films[0].cover = [path];
    window.__mock.inject([{ type: "workspaces_changed" }]);
  }, path);
}

export async function everySource404ShowsMissing({ page, url }) {
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-loaded]")?.dataset.loaded === "yes");
  await onlyCover(page, COVER.slice(1));
  // A film card's cover falls back to its tile; the Trash's thumbnails show "Missing".
  await until(page, () => document.querySelector(".card .tile") !== null);
  await page.evaluate(() => (window.__mock.core.films[0].deleted_at = "2026-12-01 10:00:00"));
  await page.click("text=Trash");
  await until(page, () => document.querySelector("[role=dialog] [data-missing]")?.textContent === "Missing");
}

export async function mediaReadySwapsThroughTheOverlayWithNoBlankFrame({ page, serve }) {
  const small = png(64, 48, [200, 40, 40, 255]);
  const site = await serve((path) => (path === COVER ? answer(small) : undefined));
  try {
    await page.goto(site.url);
    await until(page, () => document.querySelector("main[data-loaded]")?.dataset.loaded === "yes");
    await onlyCover(page, COVER.slice(1));
    await until(page, () => document.querySelectorAll("img[data-sized]").length === 1);
    await until(page, () => document.querySelector("img[data-sized]")?.complete && document.querySelector("img[data-sized]").naturalWidth > 0);
    // Every frame from here on must show a loaded picture.
    await page.evaluate(() => {
      window.__frames = [];
      const look = () => {
        const shown = [...document.querySelectorAll("img[data-sized]")].some(
          (i) => i.complete && i.naturalWidth > 0 && getComputedStyle(i).opacity !== "0",
        );
        window.__frames.push(shown);
        if (window.__frames.length < 90) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      window.__overlay = false;
      new MutationObserver(() => (window.__overlay ||= document.querySelector("img[data-overlay]") !== null)).observe(document.body, {
        subtree: true,
        childList: true,
      });
    });
    await page.evaluate((hash) => window.__mock.inject([{ type: "media_ready", hash }]), "a1".repeat(32));
    await until(page, () => {
      const imgs = document.querySelectorAll("img[data-sized]");
      return imgs.length === 1 && imgs[0].getAttribute("src").endsWith("?r=1");
    });
    await until(page, () => window.__frames.length >= 90);
    equal(await page.evaluate(() => window.__overlay), true, "no overlay");
    equal(await page.evaluate(() => window.__frames.every(Boolean)), true, "a frame without a picture");
  } finally {
    await site.close();
  }
}

export async function decodeWorkerStripsMarksStaleCancelsAndFails({ page, serve }) {
  const big = png(4000, 3000);
  const small = png(32, 32);
  const site = await serve((path) =>
    path === "/pic/big.png" ? answer(big, { "Cache-Control": "No-Store" }) : path === "/pic/small.png" ? answer(small) : undefined,
  );
  try {
    const worker = (await readdir(DIST + "/assets")).find((f) => f.startsWith("decode.worker-"));
    await page.goto(site.url);
    const out = await page.evaluate(async (script) => {
      const w = new Worker(script, { type: "module" });
      const answers = [];
      w.onmessage = (e) => answers.push(e.data);
      const wait = (id) =>
        new Promise((ok) => {
          const t = setInterval(() => {
            const a = answers.find((x) => x.id === id);
            if (a) (clearInterval(t), ok(a));
          }, 10);
        });
      w.postMessage({ id: 1, url: "/pic/big.png" });
      w.postMessage({ id: 2, url: "/pic/big.png" });
      w.postMessage({ id: 2, cancel: true });
      w.postMessage({ id: 3, url: "/pic/gone.png" });
      w.postMessage({ id: 4, url: "/pic/small.png" });
      const big = await wait(1);
      const [gone, small] = await Promise.all([wait(3), wait(4)]);
      await new Promise((ok) => setTimeout(ok, 1500));
      return {
        strips: big.strips.length,
        stripRows: big.stripRows,
        size: [big.width, big.height],
        first: big.bitmap === big.strips[0],
        rows: big.strips.map((s) => s.height),
        widths: [...new Set(big.strips.map((s) => s.width))],
        stale: big.stale,
        gone: { error: gone.error, network: gone.network },
        small: [small.width, small.height, small.stale, "strips" in small],
        cancelled: answers.filter((a) => a.id === 2).length,
      };
    }, `assets/${worker}`);
    equal(out.strips, 47);
    equal(out.stripRows, 65);
    equal(out.size, [4000, 3000]);
    equal(out.first, true);
    equal(out.rows.slice(0, 46).every((r) => r === 65) && out.rows[46], 3000 - 46 * 65);
    equal(out.widths, [4000]);
    equal(out.stale, true);
    equal(out.gone, { error: "HTTP 404", network: false });
    equal(out.small, [32, 32, false, false]);
    equal(out.cancelled, 0);
  } finally {
    await site.close();
  }
}

export async function commandSlashOpensAndClosesTheSheetOverACanvas({ page, url }) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-loaded]")?.dataset.loaded === "yes");
  await page.click(".card[data-id=prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6]");
  await until(page, () => document.querySelector("[data-composer] textarea") !== null);
  // Generate has no canvas under it: nothing opens.
  await page.keyboard.press("Control+Slash");
  await page.waitForTimeout(200);
  equal(await page.$('[role="dialog"]'), null);
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await until(page, () => document.querySelector("[data-slot=canvas]:not([hidden]) .canvas-view")?.dataset.loaded === "yes");
  await page.keyboard.press("Control+Slash");
  await until(page, () => document.querySelector('[role="dialog"][aria-label="Shortcuts"]') !== null);
  equal(await page.$$eval("[role=dialog] h2", (h) => h.map((x) => getComputedStyle(x).textTransform + ":" + x.textContent)), [
    "uppercase:See",
    "uppercase:Arrange",
    "uppercase:Film work",
  ]);
  await page.keyboard.press("Control+Slash");
  await until(page, () => document.querySelector('[role="dialog"]') === null);
}

export async function offlineAPictureNotHereSaysSo({ page, url }) {
  const film = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
  const hash = "b2".repeat(32);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${film}"]`);
  await until(page, () => document.querySelectorAll(".batch img").length > 0);
  // The batch's first picture has no file on this computer: every address fails.
  await page.evaluate(([film, hash]) => {
    const run = window.__mock.core.runs.find((r) => r.project_id === film && r.images.length > 0 && document.querySelector(`.batch[data-run="${r.id}"]`));
    run.images[0].path = run.images[0].thumb_path = `images/${hash}.png`;
    window.__mock.setHere(hash, false);
    window.__mock.inject([{ type: "run_changed", project_id: film, run_id: run.id }]);
  }, [film, hash]);
  await until(page, () => document.querySelector(".batch [data-missing]")?.textContent === "Missing");
  equal(await page.evaluate(() => window.__mock.core.calls.some((x) => x.command === "media_here")), false);
  await page.evaluate(() => window.__mock.setSync({ state: "offline" }));
  await until(page, () => document.querySelector(".batch [data-not-here]")?.textContent === "Not on this computer");
  const asked = await page.evaluate(() => window.__mock.core.calls.filter((x) => x.command === "media_here").map((x) => x.args));
  equal(asked[0].projectId === film && asked[0].hash === hash, true);
  // Back online it is simply missing again.
  await page.evaluate(() => window.__mock.setSync({ state: "saved" }));
  await until(page, () => document.querySelector(".batch [data-missing]")?.textContent === "Missing");
}

export async function aMissingPictureLoadsWhenItsFileArrives({ page, serve }) {
  let here = false;
  const small = png(64, 48, [40, 120, 200, 255]);
  const site = await serve((path) => (path === COVER ? (here ? answer(small) : (_req, res) => res.writeHead(404).end()) : undefined));
  try {
    await page.goto(site.url);
    await until(page, () => document.querySelector("main[data-loaded]")?.dataset.loaded === "yes");
    await onlyCover(page, COVER.slice(1));
    await page.evaluate(() => (window.__mock.core.films[0].deleted_at = "2026-12-01 10:00:00"));
    await page.click("text=Trash");
    await until(page, () => document.querySelector("[role=dialog] [data-missing]")?.textContent === "Missing");
    here = true;
    await page.evaluate((hash) => window.__mock.inject([{ type: "media_ready", hash }]), "a1".repeat(32));
    await until(page, () => {
      const img = document.querySelector("[role=dialog] img[data-sized]");
      return img?.complete && img.naturalWidth === 64 && img.getAttribute("src").endsWith("?r=1");
    });
    equal(await page.$("[role=dialog] [data-missing]"), null);
  } finally {
    await site.close();
  }
}
