/** The shell's script bridge, defined by the shell before the page's scripts run. */
export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  invokeBytes(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Returns the unsubscribe, at once or once the listener is in place. */
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>;
}

/** What the page needs of a back end: the shell's bridge or the in-memory mock. */
export interface Backend {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  invokeBytes(command: string, body: Uint8Array, headers: Record<string, string>, plain: Record<string, unknown>): Promise<unknown>;
  listen(handler: (event: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    quorvellaShell?: ShellBridge;
  }
}

export const IN_SHELL: boolean = typeof window !== "undefined" && window.quorvellaShell !== undefined;
