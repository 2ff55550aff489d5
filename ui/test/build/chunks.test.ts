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
      ["src/shell/main.tsx", undefined],
      ["src/home/Grid.tsx", undefined],
    ];
    for (const root of ["/home/ada/quorvella/ui", "/home/ada/src/ui", "/src/ui/src/ui/", "/work/src/commands/ui"]) {
      const base = root.replace(/\/$/, "");
      for (const [path, chunk] of cases) expect(chunkOf(root, `${base}/${path}`), `${root} ${path}`).toBe(chunk);
    }
    expect(chunkOf("/home/ada/src/ui", "\0vite/preload-helper.js")).toBe("entry");
    expect(chunkOf("/home/ada/src/ui", "/elsewhere/src/ui/x.ts")).toBeUndefined();
  });
});
