import { act, useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { cache } from "../../src/cache";
import { ops } from "../../src/commands";
import { resetBackend } from "../../src/commands/backend";
import { briefKey, type Brief } from "../../src/film/tab/briefState";
import { BriefEditor } from "../../src/film/tab/BriefEditor";
import { mockBackend } from "../../src/mock";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The editor hook destroys an editor whose component has not run its effects a moment after it
// was made, then makes another: on a loaded machine that lands between a render and its effects.
// Here the first editor goes at exactly that point, every time.
let spoil = false;
vi.mock("@tiptap/react", async (real) => {
  const tiptap = await real<typeof import("@tiptap/react")>();
  return {
    ...tiptap,
    useEditor: (...args: Parameters<typeof tiptap.useEditor>) => {
      const editor = tiptap.useEditor(...args);
      useLayoutEffect(() => {
        if (spoil && editor) (spoil = false), editor.destroy();
      });
      return editor;
    },
  };
});

const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
resetBackend(mockBackend(true));

it("shows the Brief when the editor it was first given is destroyed before its effects run", async () => {
  // The Brief is known when the editor first renders, as its loading frame asked for it.
  const asked = cache.subscribe<Brief>(briefKey(FILM), () => ops.getBrief(FILM), () => {});
  await vi.waitFor(() => expect(cache.peek(briefKey(FILM))).toBeDefined());
  const box = document.createElement("div");
  document.body.append(box);
  const root = createRoot(box);
  spoil = true;
  await act(async () => root.render(<BriefEditor film={FILM} canEdit documents={0} />));
  expect(spoil).toBe(false);
  expect(box.querySelector("[data-rich-text] h1")?.textContent).toBe("Harbour Lights");
  act(() => root.unmount());
  box.remove();
  asked();
});
