// The Markdown renderer (markdown-it with its entity and link tables) loads when the assistant
// first shows its messages, not with the page.
import { useEffect, useState } from "react";
import { sayFailure } from "../shell/hud";

type Render = (text: string, remember?: boolean) => string;

let render: Render | null = null;
let loading: Promise<Render> | null = null;

export function loadMarkdown(): Promise<Render> {
  loading ??= import("./markdown").then(
    (m) => (render = m.markdown),
    (failure: unknown) => {
      loading = null;
      throw failure;
    },
  );
  return loading;
}

/** The renderer, or null until it has loaded (the caller shows what it shows while its data loads). */
export function useMarkdown(): Render | null {
  const [now, setNow] = useState<Render | null>(() => render);
  useEffect(() => {
    if (now) return;
    // A view gone before the renderer came sets nothing: the page around it may be gone too.
    let gone = false;
    void loadMarkdown().then((r) => gone || setNow(() => r), sayFailure);
    return () => {
      gone = true;
    };
  }, [now]);
  return now;
}
