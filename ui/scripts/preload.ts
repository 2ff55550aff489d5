// The main chunk is asked for by the entry only once the view state has loaded; its files are named
// in the document too, so that they load beside the entry instead of after it.
import type { Plugin } from "vite";

/** What the plugin reads of a bundle's chunk. */
export interface ChunkInfo {
  type: "chunk" | "asset";
  fileName: string;
  name?: string;
  imports?: readonly string[];
  dynamicImports?: readonly string[];
  viteMetadata?: { importedCss: Set<string> };
}

/** The files the document's import of the main chunk loads: main, what it imports that the
 * document's script doesn't load already, and their style sheets; none when nothing imports main. */
export function mainFiles(bundle: Record<string, ChunkInfo>, entry: ChunkInfo): { scripts: string[]; sheets: string[] } {
  const closure = (from: string[], seen: Set<string>): string[] => {
    const found: string[] = [];
    for (let file = from.pop(); file !== undefined; file = from.pop()) {
      const chunk = bundle[file];
      if (seen.has(file) || chunk?.type !== "chunk") continue;
      seen.add(file);
      found.push(file);
      from.push(...(chunk.imports ?? []));
    }
    return found;
  };
  // The document's script with what it imports statically (Vite's facade of an entry placed in a
  // chunk of its own imports that chunk).
  const seen = new Set([entry.fileName]);
  const loaded = [entry, ...closure([...(entry.imports ?? [])], seen).map((f) => bundle[f]!)];
  const main = loaded.flatMap((c) => c.dynamicImports ?? []).find((f) => bundle[f]?.name === "main");
  const scripts = main ? closure([main], seen) : [];
  const sheets = new Set(scripts.flatMap((f) => [...(bundle[f]!.viteMetadata?.importedCss ?? [])]));
  return { scripts, sheets: [...sheets] };
}

/** Names the main chunk's files in the built document: module preloads and style preloads, with the
 * entry's credentials so that its later import finds them loaded. */
export function preloadMain(): Plugin {
  let base = "./";
  return {
    name: "quorvella:preload-main",
    apply: "build",
    configResolved: (config) => void (base = config.base),
    transformIndexHtml: {
      order: "post",
      handler: (_html, ctx) => {
        if (!ctx.bundle || !ctx.chunk) return;
        const { scripts, sheets } = mainFiles(ctx.bundle as Record<string, ChunkInfo>, ctx.chunk as ChunkInfo);
        return [
          ...scripts.map((f) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: base + f }, injectTo: "head" as const })),
          ...sheets.map((f) => ({ tag: "link", attrs: { rel: "preload", as: "style", crossorigin: true, href: base + f }, injectTo: "head" as const })),
        ];
      },
    },
  };
}
