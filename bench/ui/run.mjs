// The page's benchmarks in headless chromium: builds the pages below into a temporary folder,
// serves them on a loopback port, runs each benchmark once and prints ours, the reference and
// their ratio. Leaves nothing behind. Usage: node bench/ui/run.mjs [name…]
import { lstat, mkdtemp, rm, symlink, unlink } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { tmpdir, loadavg } from "node:os";
import { join } from "node:path";
import { build } from "../../ui/node_modules/vite/dist/node/index.js";
import { browser, serve } from "../../ui/test/browser/harness.mjs";
import config, { own } from "./vite.config.mjs";

/** Runs one variant of a page: its `window.bench(variant)` answers the figures; peak JS heap from the page.
 * A page that times its own start (`start`) is asked nothing until it logs "bench: measured": the
 * runner's script, its polling and its heap samples would run inside the start being timed. */
async function variant(context, url, page, name, start = false) {
  const tab = await context.newPage();
  tab.on("pageerror", (e) => console.error(`${page}: ${e}`));
  const cdp = await context.newCDPSession(tab);
  await cdp.send("Performance.enable");
  const measured = start && tab.waitForEvent("console", { predicate: (m) => m.text() === "bench: measured", timeout: 60_000 });
  const started = start && (await cdp.send("Performance.getMetrics")).metrics;
  await tab.goto(url + page + ".html");
  if (measured) await measured;
  await tab.waitForFunction(() => typeof window.bench === "function");
  let peak = 0;
  const sample = setInterval(async () => {
    try {
      const { metrics } = await cdp.send("Performance.getMetrics");
      peak = Math.max(peak, metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0);
    } catch {}
  }, 50);
  const before = started || (await cdp.send("Performance.getMetrics")).metrics;
  const figures = await tab.evaluate((v) => window.bench(v), name);
  const after = (await cdp.send("Performance.getMetrics")).metrics;
  clearInterval(sample);
  // A page timing its own start is sampled only once it has measured.
  if (start) peak = Math.max(peak, after.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0);
  const delta = (m) => (after.find((x) => x.name === m)?.value ?? 0) - (before.find((x) => x.name === m)?.value ?? 0);
  await tab.close();
  return { ...figures, "main-thread task ms": Math.round(delta("TaskDuration") * 1000), "peak JS heap MiB": +(peak / 2 ** 20).toFixed(1) };
}

const BENCHES = {
  event_storm: { page: "event_storm", ours: "cache", reference: "every-key" },
  home_cards: { page: "home_cards", ours: "virtualised", reference: "whole" },
  film_window: { page: "film_window", ours: "virtualised", reference: "every-row" },
  decode: { page: "decode", ours: "worker", reference: "page-thread" },
  selectors: { page: "selectors", ours: "selectors", reference: "context" },
  // The reference is a page of its own: the markup the first one painted, as static HTML.
  signin: { page: "signin", ours: "page", reference: "static", referencePage: "signin_static", start: true },
  // The same pan and zoom path over 500 and 5,000 cards.
  canvas_render_500: { page: "canvas_render", ours: "renderer-500", reference: "img-500" },
  canvas_render_5000: { page: "canvas_render", ours: "renderer-5000", reference: "img-5000" },
  // 300 characters into the prompt over 200 references and 2,000 runs, against a bare textarea.
  composer: { page: "composer", ours: "composer", reference: "textarea" },
  // 30 people's cursors at 20 updates a second for 10 s over a film's tab bar.
  presence: { page: "presence", ours: "store", reference: "root-state" },
  // 3,000 deltas at 200 a second into a chat of 500 Markdown messages, joined per frame or not.
  assistant_stream: { page: "assistant_stream", ours: "per-frame", reference: "every-delta" },
  // 200 selected cards dragged across 5,000: one commit on the drop against one on every move.
  canvas_view: { page: "canvas_view", ours: "on-drop", reference: "every-move" },
  // 300 steps with → through a 10 s 1080p clip, against a bare video element doing the same seeks.
  video_viewer: { page: "video_viewer", ours: "viewer", reference: "bare" },
};

const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(BENCHES);
const out = await mkdtemp(join(tmpdir(), "quorvella-bench-ui-"));
const lent = fileURLToPath(new URL("./node_modules", import.meta.url));
const lend = await lstat(lent).then(() => false, () => true);
let chrome;
let site;
try {
  if (lend) await symlink(fileURLToPath(new URL("../../ui/node_modules", import.meta.url)), lent);
  try {
    await build(config(out));
    if (wanted.includes("signin")) await build(own(out));
  } finally {
    if (lend) await unlink(lent);
  }
  const { picture, sized, clip, ranged } = await import("./fixtures.mjs");
  const video = wanted.includes("video_viewer") ? await clip() : null;
  const pic = (path) => /^\/pic\/\d+\/(\d+)$/.exec(path);
  site = await serve((path) => {
    if (video && path === "/mock/videos/harbour.mp4") return (req, res) => ranged(req, res, video);
    if (path.startsWith("/big/")) return (_q, res) => res.writeHead(200, { "Content-Type": "image/png" }).end(picture());
    const m = pic(path);
    if (m) return (_q, res) => res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "max-age=31536000" }).end(sized(Number(m[1])));
    return undefined;
  }, out);
  chrome = await browser();
  for (const name of wanted) {
    const b = BENCHES[name];
    if (!b) throw new Error("no benchmark " + name);
    const ours = await variant(chrome.context, site.url, b.page, b.ours, b.start);
    const reference = await variant(chrome.context, site.url, b.referencePage ?? b.page, b.reference, b.start);
    console.log(`\n${name} (load ${loadavg().map((x) => x.toFixed(2)).join(" ")})`);
    console.log(`  ${"figure".padEnd(34)} ${("ours: " + b.ours).padStart(22)} ${("reference: " + b.reference).padStart(24)}  ratio`);
    for (const key of Object.keys(ours)) {
      const ratio = reference[key] ? (ours[key] / reference[key]).toFixed(3) : "-";
      console.log(`  ${key.padEnd(34)} ${String(ours[key]).padStart(22)} ${String(reference[key]).padStart(24)}  ${ratio}`);
    }
  }
} finally {
  await chrome?.close();
  await site?.close();
  await rm(out, { recursive: true, force: true });
}
