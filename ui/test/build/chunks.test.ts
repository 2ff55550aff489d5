import { describe, expect, it } from "vitest";
import { chunkOf } from "../../scripts/chunks";

describe("the page's chunks", () => {
  it("depend only on the path inside ui/, wherever the checkout sits", () => {
    const cases: [string, string | undefined][] = [
      ["src/commands/ops.ts", "entry"],
      ["src/commands/shell.ts", undefined],
      ["src/entry/index.tsx", "entry"],
      ["contract/commands.json", "entry"],
      ["node_modules/react-dom/client.js", "store"],
      ["src/ui/store.ts", "store"],
      ["src/mock/core.ts", "mock"],
      ["src/video/rules.ts", "video-rules"],
      ["src/shell/main.tsx", undefined],
      ["src/home/Grid.tsx", undefined],
      ["src/canvas/index.ts", "canvas"],
      ["src/canvas/render/card.ts", "canvas"],
      ["node_modules/pixi.js/lib/index.mjs", "canvas"],
      ["node_modules/eventemitter3/index.mjs", "canvas"],
      ["node_modules/markdown-it/lib/index.mjs", "markdown-it"],
      ["node_modules/entities/lib/esm/decode.js", "markdown-it"],
      ["node_modules/@tiptap/core/dist/index.js", undefined],
    ];
    for (const root of ["/home/ada/quorvella/ui", "/home/ada/src/ui", "/src/ui/src/ui/", "/work/src/commands/ui"]) {
      const base = root.replace(/\/$/, "");
      for (const [path, chunk] of cases) expect(chunkOf(root, `${base}/${path}`), `${root} ${path}`).toBe(chunk);
    }
    expect(chunkOf("/home/ada/src/ui", "\0vite/preload-helper.js")).toBe("entry");
    // The renderer's back ends, and what only they import, load on demand.
    const pixi = "/u/ui/node_modules/pixi.js/lib/";
    const importers: Record<string, string[]> = {
      [pixi + "rendering/renderers/gl/texture/GlTextureSystem.mjs"]: [pixi + "rendering/renderers/gl/WebGLRenderer.mjs"],
      [pixi + "rendering/renderers/gl/shader/GlProgram.mjs"]: [pixi + "rendering/renderers/gl/WebGLRenderer.mjs", pixi + "index.mjs"],
      [pixi + "rendering/renderers/gpu/GpuDeviceSystem.mjs"]: [pixi + "rendering/renderers/gpu/WebGPURenderer.mjs"],
    };
    const info = (id: string) => ({ importers: importers[id] ?? [] });
    expect(chunkOf("/u/ui", pixi + "rendering/renderers/gl/WebGLRenderer.mjs", info)).toBe("canvas-webgl");
    expect(chunkOf("/u/ui", pixi + "rendering/renderers/gl/texture/GlTextureSystem.mjs", info)).toBe("canvas-webgl");
    expect(chunkOf("/u/ui", pixi + "rendering/renderers/gl/shader/GlProgram.mjs", info)).toBe("canvas");
    expect(chunkOf("/u/ui", pixi + "rendering/renderers/gpu/GpuDeviceSystem.mjs", info)).toBe("canvas-webgpu");
    expect(chunkOf("/u/ui", "/u/ui/src/canvas/render/batcher.ts", info)).toBe("canvas-webgl");
    expect(chunkOf("/home/ada/src/ui", "/elsewhere/src/ui/x.ts")).toBeUndefined();
  });

  it("keep what the main module shares with the canvas out of the canvas chunk", () => {
    // A made-up graph: main → hud → icons, and the canvas imports hud and icons too; the store's
    // module and the entry's import some modules no rule places; the canvas alone imports `own`.
    const ui = "/u/ui/";
    const importers: Record<string, string[]> = {
      "src/shell/hud.tsx": ["src/shell/main.tsx", "src/canvas/view/CanvasView.tsx"],
      "node_modules/lucide-react/dist/esm/Icon.mjs": ["src/shell/hud.tsx", "src/canvas/view/Drawers.tsx"],
      "src/media/own.ts": ["src/canvas/view/Player.tsx"],
      "src/people/presence.ts": ["src/home/Home.tsx"],
      "src/home/Home.tsx": ["src/shell/AppRoot.tsx"],
      "src/shell/AppRoot.tsx": ["src/shell/main.tsx"],
      "node_modules/tiny-helper/index.mjs": ["src/shell/hud.tsx", "src/ui/store.ts"],
      "src/shell/slot.ts": ["src/shell/main.tsx", "src/commands/ops.ts"],
      "src/shell/via.ts": ["src/shell/main.tsx", "src/shell/under-entry.ts"],
      "src/shell/under-entry.ts": ["src/view/state.ts"],
      "src/mock/only.ts": [],
      "src/film/cycle.ts": ["src/film/cycle2.ts"],
      "src/film/cycle2.ts": ["src/film/cycle.ts"],
    };
    const info = (id: string) => ({ importers: (importers[id.slice(ui.length)] ?? []).map((i) => ui + i) });
    const cases: [string, string | undefined][] = [
      ["src/shell/main.tsx", "main"],
      ["src/shell/hud.tsx", "main"],
      ["node_modules/lucide-react/dist/esm/Icon.mjs", "main"],
      ["src/people/presence.ts", "main"],
      // Only the canvas imports it: it goes with the canvas.
      ["src/media/own.ts", undefined],
      // A chunk loaded before the main one imports it, directly or through others: Rollup keeps it there.
      ["node_modules/tiny-helper/index.mjs", undefined],
      ["src/shell/slot.ts", undefined],
      ["src/shell/via.ts", undefined],
      ["src/film/cycle.ts", undefined],
      ["src/canvas/view/CanvasView.tsx", "canvas"],
    ];
    for (const [path, chunk] of cases) expect(chunkOf(ui, ui + path, info), path).toBe(chunk);
    // A CommonJS module's wrapper goes with the module.
    expect(chunkOf(ui, "\0/u/ui/node_modules/react/jsx-runtime.js?commonjs-es-import", info)).toBe("store");
    expect(chunkOf(ui, "\0/u/ui/node_modules/eventemitter3/index.js?commonjs-es-import", info)).toBe("canvas");
  });
});
