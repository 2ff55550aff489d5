import { ops } from "../commands";
import { listen } from "../cache";
import { flushView } from "../view";

// Savers of pending state that quitting waits for besides the view state (open canvases).
const savers = new Set<() => Promise<unknown>>();

export function onQuitSave(save: () => Promise<unknown>): () => void {
  savers.add(save);
  return () => savers.delete(save);
}

/** Saves everything pending together, then tells the core "flushed", whether or not the saves worked. */
export async function flushForQuit(): Promise<void> {
  const saves = [flushView, ...savers].map((save) => Promise.resolve().then(save));
  await Promise.allSettled(saves);
  await ops.flushed().catch(() => {});
}

/** Answers the core's "flush". */
export function handleQuit(): Promise<() => void> {
  return listen((e) => e.type === "flush" && void flushForQuit());
}
