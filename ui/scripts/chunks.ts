// The page's chunks, decided on module paths relative to ui/ so that the folders above the
// checkout (a "src" among them) never change what goes where.

/** What the bundler knows of a module: who imports it statically. */
export type ModuleInfo = (id: string) => { importers: readonly string[] } | null;

// The renderer library's back ends are loaded when a renderer is made; so is every module only
// they import, and our WebGL batcher.
const BACK_ENDS = /node_modules\/pixi\.js\/lib\/rendering\/renderers\/(gl\/WebGLRenderer|gpu\/WebGPURenderer)\.mjs$|\/src\/canvas\/render\/batcher\.ts$/;

function backEnd(id: string, info: ModuleInfo, seen = new Map<string, string | undefined>()): string | undefined {
  if (seen.has(id)) return seen.get(id);
  const own = BACK_ENDS.exec(id);
  if (own) return own[1]?.startsWith("gpu") ? "canvas-webgpu" : "canvas-webgl";
  seen.set(id, undefined);
  const importers = info(id)?.importers ?? [];
  const of = new Set(importers.map((i) => backEnd(i, info, seen)));
  const chunk = importers.length > 0 && of.size === 1 && !of.has(undefined) ? [...of][0] : undefined;
  seen.set(id, chunk);
  return chunk;
}

// The code the sign-in screen and home run, loaded by the entry. Rollup puts a module no rule places
// into the first placed chunk that imports it, which for much of the shell (its menus, the cache,
// the media, React's JSX runtime) is the canvas's: the main chunk then imported the canvas chunk,
// and with it the renderer library, before its first paint.
const MAIN = "src/shell/main.tsx";

/** Whether `id`, placed by no rule, is what the main module imports through others no rule places,
 * and no chunk loaded before it (the entry's, the store's, the mock's) imports. */
function mainOnly(base: string, id: string, info: ModuleInfo): boolean {
  let main = false;
  const seen = new Set([id]);
  const todo = [id];
  for (let at = todo.pop(); at !== undefined; at = todo.pop()) {
    if (at === base + MAIN) {
      main = true;
      continue;
    }
    for (const importer of info(at)?.importers ?? []) {
      if (seen.has(importer)) continue;
      seen.add(importer);
      const chunk = placed(base, importer);
      if (chunk === undefined) todo.push(importer);
      else if (!chunk.startsWith("canvas")) return false;
    }
  }
  return main;
}

/** The chunk the path rules give module `id` (`base` is ui/ with its slash). */
function placed(base: string, id: string): string | undefined {
  // Vite's own helpers are virtual modules, outside the folder.
  if (/vite\/(preload-helper|modulepreload-polyfill)/.test(id)) return "entry";
  // A CommonJS module's wrappers are virtual modules too: they go with the module.
  if (id.startsWith("\0" + base)) id = id.slice(1);
  if (!id.startsWith(base)) return undefined;
  const path = id.slice(base.length);
  if (/^src\/(entry|view|files)\/|^src\/commands\/(?!shell\.ts)|^contract\//.test(path)) return "entry";
  if (/^node_modules\/(react|react-dom|scheduler|zustand|use-sync-external-store)\//.test(path) || path.startsWith("src/ui/")) {
    return "store";
  }
  if (path.startsWith("src/mock/")) return "mock";
  // The Markdown parser with its tables, loaded with the Brief's editor or the assistant's messages.
  if (/^node_modules\/(markdown-it|linkify-it|mdurl|uc\.micro|punycode\.js|entities)\//.test(path)) return "markdown-it";
  // The video model rules, loaded beside the main chunk.
  if (path === "src/video/rules.ts") return "video-rules";
  // The canvas with its renderer library, loaded when a canvas opens.
  if (path.startsWith("src/canvas/")) return "canvas";
  if (/^node_modules\/(pixi\.js|earcut|eventemitter3|colord|tiny-lru|ismobilejs|parse-svg-path|@xmldom\/xmldom|gifuct-js)\//.test(path)) {
    return "canvas";
  }
  return undefined;
}

/** The chunk of module `id` for a page whose ui/ folder is `root`; undefined leaves it to Vite. */
export function chunkOf(root: string, id: string, info?: ModuleInfo): string | undefined {
  const base = root.endsWith("/") ? root : root + "/";
  const chunk = placed(base, id);
  if (!info) return chunk;
  // The renderer's back ends, and what only they import, load on demand.
  const path = id.startsWith(base) ? id.slice(base.length) : "";
  if (chunk === "canvas" && (path.startsWith("src/canvas/") || path.startsWith("node_modules/pixi.js/"))) return backEnd(id, info) ?? chunk;
  if (chunk === undefined && id.startsWith(base) && mainOnly(base, id, info)) return "main";
  return chunk;
}
