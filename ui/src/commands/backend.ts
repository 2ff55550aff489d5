import { IN_SHELL, type Backend } from "./bridge";

let loading: Promise<Backend> | undefined;
let loaded: Backend | undefined;

async function load(): Promise<Backend> {
  if (IN_SHELL && window.quorvellaShell) {
    const { shellBackend } = await import("./shell");
    return shellBackend(window.quorvellaShell);
  }
  const { mockBackend } = await import("../mock");
  return mockBackend();
}

/** The back end, loaded once on first use (the mock only outside the shell). */
export function backend(): Promise<Backend> {
  loading ??= load().then((b) => (loaded = b));
  return loading;
}

/** The back end once loaded, for a call that may go out in its caller's task. */
export function loadedBackend(): Backend | undefined {
  return loaded;
}

/** For tests: forget the loaded back end so the next call loads it again. */
export function resetBackend(replacement?: Backend): void {
  loading = replacement ? Promise.resolve(replacement) : undefined;
  loaded = replacement;
}
