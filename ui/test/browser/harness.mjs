// Serves ui/dist on a free loopback port and drives Debian's chromium against it.
import { createServer } from "node:http";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const DIST = resolve(fileURLToPath(new URL("../../dist", import.meta.url)));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

/**
 * A static server of `root` (ui/dist unless told); `routes` answers other paths first (path →
 * handler(req, res) or undefined to fall through).
 */
export async function serve(routes = () => undefined, root = DIST) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const own = routes(path);
    if (own) return own(req, res);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root)) return res.writeHead(403).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => (server.close(ok), server.closeAllConnections())) };
}

/** Headless chromium with a fresh profile, closed and removed by close(). */
export async function browser() {
  const profile = await mkdtemp(join(tmpdir(), "quorvella-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Screenshots go to build/ui-shots/ of the repository, beside the other build output.
export const SHOTS = resolve(fileURLToPath(new URL("../../../build/ui-shots", import.meta.url)));

/** Saves a screenshot of the page as `name`.png under build/ui-shots/ ($QUORVELLA_SHOTS when set); answers its path. */
export async function shot(page, name) {
  const folder = process.env.QUORVELLA_SHOTS || SHOTS;
  await mkdir(folder, { recursive: true });
  const path = join(folder, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

const PAGES = resolve(fileURLToPath(new URL("./pages", import.meta.url)));
const UI = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const built = new Map();

/**
 * Builds the test page pages/`name`.html into a temporary folder, with the page's own chunks
 * (once per run); answers the folder and a remover.
 */
export function buildPage(name) {
  if (!built.has(name)) {
    built.set(
      name,
      (async () => {
        const { build } = await import("vite");
        const out = await mkdtemp(join(tmpdir(), `quorvella-page-${name}-`));
        // The page's own configuration, so its chunks are the page's chunks.
        await build({
          configFile: join(UI, "vite.config.ts"),
          root: PAGES,
          logLevel: "error",
          build: { outDir: out, emptyOutDir: true, rollupOptions: { input: { [name]: join(PAGES, `${name}.html`) } } },
        });
        return { root: out, remove: () => rm(out, { recursive: true, force: true }) };
      })(),
    );
  }
  return built.get(name);
}

/** Removes every page built in this run. */
export async function removePages() {
  for (const p of built.values()) await (await p).remove();
  built.clear();
}
