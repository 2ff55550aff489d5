import { backend, loadedBackend } from "./backend";
import type { Backend } from "./bridge";
import { commandSet } from "./contract";

// Stands for the moment every queued write issued so far has settled; never rejects.
let tail: Promise<unknown> = Promise.resolve();
// Queued writes issued and not yet settled.
let writing = 0;

// With the back end given, the command goes out before this returns.
async function run(command: string, args: Record<string, unknown>, loaded?: Backend): Promise<unknown> {
  const b = loaded ?? (await backend());
  return b.invoke(command, args);
}

/**
 * Issues one command in call order: reads and independent commands wait for earlier writes only;
 * a queued write also holds everything issued after it; direct commands go out at once.
 */
export function call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const set = commandSet(command);
  if (set === "direct") return run(command, args) as Promise<T>;
  // With no write before it, a command goes out in its caller's task: an edit made in an event
  // handler reaches the core before the page renders it, not after.
  const now = writing === 0 ? loadedBackend() : undefined;
  const result = now ? run(command, args, now) : tail.then(() => run(command, args));
  if (set !== "read" && set !== "independent") {
    writing++;
    tail = result.catch(() => undefined).finally(() => writing--);
  }
  return result as Promise<T>;
}

/** Sends bytes at once, outside the queue: the body, with the other arguments as headers. */
export async function callBytes<T = unknown>(
  command: string,
  body: Uint8Array,
  headers: Record<string, string>,
  plain: Record<string, unknown>,
): Promise<T> {
  const b = await backend();
  return b.invokeBytes(command, body, headers, plain) as Promise<T>;
}
