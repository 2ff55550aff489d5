/** A file dialog's filter as the shell takes it. */
export interface FileFilter {
  name: string;
  extensions: string[];
}

/** Options of the shell's open and save dialogs. */
export interface FileDialogOptions {
  title?: string;
  /** A folder chooser instead of files (open only). */
  directory?: boolean;
  multiple?: boolean;
  canCreateDirectories?: boolean;
  /** The default file name of a save dialog. */
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface MessageDialogOptions {
  kind?: "info" | "warning" | "error";
  title: string;
  message: string;
  buttons?: string[];
}

/** What the shell's window reports of a file drag: positions in the page's own pixels. */
export interface ShellFileDrop {
  kind: string;
  x: number;
  y: number;
  paths: string[];
}

/**
 * The shell's script bridge, defined by the shell at document start before the page's scripts
 * run. Failures reject with the core's text as a string.
 */
export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  invokeBytes(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Returns the unsubscribe. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  dialogs: {
    /** The index of the button chosen, or null when the dialog was dismissed. */
    message(options: MessageDialogOptions): Promise<number | null>;
    /** A path, several (multiple), or null when cancelled. */
    open(options?: FileDialogOptions): Promise<string | string[] | null>;
    save(options?: FileDialogOptions): Promise<string | null>;
  };
  /** Starts moving the window with the pointer (a drag bar's mouse down). */
  drag(): Promise<null>;
  onFileDrop(handler: (drop: ShellFileDrop) => void): () => void;
}

/** The members the page calls on the bridge, so both sides can be checked against one list. */
export const SHELL_MEMBERS = ["invoke", "invokeBytes", "listen", "dialogs", "drag", "onFileDrop"] as const;
export const SHELL_DIALOGS = ["message", "open", "save"] as const;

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
