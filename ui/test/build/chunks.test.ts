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
});
