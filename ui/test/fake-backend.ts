import type { Backend } from "../src/commands/bridge";

export interface Pending {
  command: string;
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** A back end whose every call waits until the test settles it. */
export function heldBackend() {
  const started: Pending[] = [];
  const backend: Backend = {
    invoke: (command, args) => new Promise((resolve, reject) => started.push({ command, args, resolve, reject })),
    invokeBytes: (command, _b, _h, args) => new Promise((resolve, reject) => started.push({ command, args, resolve, reject })),
    listen: async () => () => {},
  };
  const names = () => started.map((p) => p.command);
  return { backend, started, names };
}

/** Lets every settled promise run its continuations. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
