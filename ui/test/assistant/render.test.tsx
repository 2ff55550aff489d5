import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { loadMarkdown, useMarkdown } from "../../src/assistant/render";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Shown() {
  const render = useMarkdown();
  return <p>{render ? render("**a**") : "…"}</p>;
}

it("a view gone before the Markdown renderer loads sets nothing when it comes", async () => {
  const box = document.createElement("div");
  const root = createRoot(box);
  act(() => root.render(<Shown />));
  act(() => root.unmount());
  // As when the page around the view is gone too: an update would need its window.
  const late: unknown[] = [];
  const caught = (e: unknown) => late.push(e);
  // The test runner's own process, where a rejection nobody handles ends up.
  const process = (globalThis as unknown as { process: { on(e: string, f: (x: unknown) => void): void; off(e: string, f: (x: unknown) => void): void } }).process;
  process.on("unhandledRejection", caught);
  vi.stubGlobal("window", undefined);
  try {
    await loadMarkdown();
    await new Promise((r) => setTimeout(r, 20));
  } finally {
    vi.unstubAllGlobals();
    process.off("unhandledRejection", caught);
  }
  expect(late).toEqual([]);
});
