// The page's chunks, decided on module paths relative to ui/ so that the folders above the
// checkout (a "src" among them) never change what goes where.

/** The chunk of module `id` for a page whose ui/ folder is `root`; undefined leaves it to Vite. */
export function chunkOf(root: string, id: string): string | undefined {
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
  return undefined;
}
