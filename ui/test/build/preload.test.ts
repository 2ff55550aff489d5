import { describe, expect, it } from "vitest";
import { mainFiles, type ChunkInfo } from "../../scripts/preload";

describe("the document's preloads", () => {
  const chunk = (fileName: string, more: Partial<ChunkInfo> = {}): ChunkInfo => ({ type: "chunk", fileName, ...more });
  // As the page builds: the document's facade imports the entry chunk, which imports main, the
  // mock and the shell's piece on demand; main and the store import each other and the entry.
  const bundle: Record<string, ChunkInfo> = Object.fromEntries(
    [
      chunk("facade.js", { imports: ["entry.js"] }),
      chunk("entry.js", { name: "entry", dynamicImports: ["mock.js", "main.js", "shell.js"] }),
      chunk("main.js", { name: "main", imports: ["entry.js", "store.js"], dynamicImports: ["film.js"], viteMetadata: { importedCss: new Set(["main.css"]) } }),
      chunk("store.js", { name: "store", imports: ["entry.js", "main.js"] }),
      chunk("mock.js", { name: "mock", imports: ["entry.js", "rules.js"] }),
      chunk("rules.js", { name: "video-rules" }),
      chunk("shell.js", { name: "shell" }),
      chunk("film.js", { name: "film", imports: ["main.js"], viteMetadata: { importedCss: new Set(["film.css"]) } }),
      { type: "asset" as const, fileName: "main.css" },
    ].map((c) => [c.fileName, c]),
  );

  it("are the main chunk with what it imports and its style sheet, never the back ends or what loads later", () => {
    const { scripts, sheets } = mainFiles(bundle, bundle["facade.js"]!);
    expect(scripts.sort()).toEqual(["main.js", "store.js"]);
    expect(sheets).toEqual(["main.css"]);
  });

  it("are none for a document whose script never imports main", () => {
    expect(mainFiles(bundle, bundle["shell.js"]!)).toEqual({ scripts: [], sheets: [] });
  });
});
