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

/** The chunk of module `id` for a page whose ui/ folder is `root`; undefined leaves it to Vite. */
export function chunkOf(root: string, id: string, info?: ModuleInfo): string | undefined {
  const base = root.endsWith("/") ? root : root + "/";
  const path = id.startsWith(base) ? id.slice(base.length) : id;
  // Vite's own helpers are virtual modules, outside the folder.
  if (/vite\/(preload-helper|modulepreload-polyfill)/.test(id)) return "entry";
  if (!id.startsWith(base)) return undefined;
  if (/^src\/(entry|view|files)\/|^src\/commands\/(?!shell\.ts)|^contract\//.test(path)) return "entry";
  if (/^node_modules\/(react|react-dom|scheduler|zustand|use-sync-external-store)\//.test(path) || path.startsWith("src/ui/")) {
    return "store";
  }
  if (path.startsWith("src/mock/")) return "mock";
  // The video model rules, loaded beside the main chunk.
  if (path === "src/video/rules.ts") return "video-rules";
  // The canvas with its renderer library, loaded when a canvas opens.
  const lazy = info && (path.startsWith("src/canvas/") || path.startsWith("node_modules/pixi.js/")) ? backEnd(id, info) : undefined;
  if (lazy) return lazy;
  if (path.startsWith("src/canvas/")) return "canvas";
  if (/^node_modules\/(pixi\.js|earcut|eventemitter3|colord|tiny-lru|ismobilejs|parse-svg-path|@xmldom\/xmldom|gifuct-js)\//.test(path)) {
    return "canvas";
  }
  return undefined;
}
