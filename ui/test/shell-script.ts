import { vi } from "vitest";
import source from "../../app/platform/bridge_script.hpp?raw";
import type { ShellBridge } from "../src/commands/bridge";

// The shell's own document-start script, taken from its source, so the page is tested against
// the bridge the window really gets.

export function bridgeScript(): string {
  const m = /R"js\(([\s\S]*?)\)js"/.exec(source);
  if (!m) throw new Error("no script in bridge_script.hpp");
  return m[1]!;
}

export interface FakeWindow {
  quorvellaShell: ShellBridge;
  __quorvellaDeliver: (batch: [string, unknown][], answers?: [string, boolean, unknown][]) => void;
}

/**
 * Runs the script against a window of its own: `post` stands for the shell's handling of one
 * command (given its JSON text without the call's id; it answers JSON text, or rejects with the
 * error), which the shell answers as it does, through the window's delivery; `fetch` stands for
 * the page scheme.
 */
export function shellWindow(post: (message: unknown) => Promise<unknown>, fetch: typeof globalThis.fetch): FakeWindow {
  const w: Record<string, unknown> = {};
  const deliver = (answer: [string, boolean, unknown]) => (w as unknown as FakeWindow).__quorvellaDeliver([], [answer]);
  const postMessage = (text: string) => {
    const { id, ...message } = JSON.parse(text) as { id: string };
    post(JSON.stringify(message)).then(
      (reply) => deliver([id, true, JSON.parse(reply as string)]),
      (e: unknown) => deliver([id, false, e && typeof (e as { message?: unknown }).message === "string" ? (e as { message: string }).message : String(e)]),
    );
  };
  w.webkit = { messageHandlers: { quorvella: { postMessage } } };
  new Function("window", "fetch", bridgeScript())(w, fetch);
  return w as unknown as FakeWindow;
}

/** Puts the shell's bridge on this window and reloads the page's modules, which then run inside the shell. */
export function enterShell(post: (message: unknown) => Promise<unknown>, fetch: typeof globalThis.fetch = globalThis.fetch): FakeWindow {
  const w = shellWindow(post, fetch);
  window.quorvellaShell = w.quorvellaShell;
  vi.resetModules();
  return w;
}
