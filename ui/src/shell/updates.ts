import { IN_SHELL } from "../commands/bridge";
import { ops } from "../commands";
import { listen } from "../cache";
import { useUi } from "../ui";
import { slot } from "./slot";

export const READY = "A new version is ready.";
export const NOTHING_NEWER = "No new version yet.";
export const UPDATE_FAILED = "Couldn't update Quorvella.";

const running = slot(false);

/** Whether an update runs now (the save line's "Update" waits for it). */
export const useUpdating = (): boolean => running.use();

/** Runs the update, one at a time: a second ask while one runs starts nothing. */
export async function runUpdate(): Promise<void> {
  if (running.get()) return;
  running.set(true);
  try {
    if ((await ops.updateNow()) === false) useUi.getState().say(NOTHING_NEWER);
  } catch {
    useUi.getState().say(UPDATE_FAILED, "error");
  } finally {
    running.set(false);
  }
}

const offer = () => useUi.getState().say(READY, "info", { label: "Restart", run: () => void runUpdate() });

/** The restart notice at start and on "update_ready"; inside the shell the menu's check too. */
export async function startUpdateNotices(): Promise<() => void> {
  const stops: (() => void)[] = [];
  stops.push(await listen((e) => e.type === "update_ready" && offer()).catch(() => () => {}));
  if (IN_SHELL) stops.push(window.quorvellaShell!.listen("check-updates", () => void runUpdate()));
  ops.updateState().then(
    (version: unknown) => typeof version === "string" && offer(),
    () => {},
  );
  return () => stops.forEach((s) => s());
}
