// The page's undo stack for work outside the canvas (scene order, picture moves).

import { useUi, type ToastAction } from "../ui";

export interface UndoEntry {
  undo: () => Promise<unknown> | void;
  redo: () => Promise<unknown> | void;
}

export const UNDO_MAX = 50;

export class UndoStack {
  private done: UndoEntry[] = [];
  private undone: UndoEntry[] = [];

  /** A new entry forgets what was undone; the oldest goes beyond the limit. */
  push(entry: UndoEntry): void {
    this.done.push(entry);
    if (this.done.length > UNDO_MAX) this.done.shift();
    this.undone = [];
  }

  async undo(): Promise<boolean> {
    const e = this.done.pop();
    if (!e) return false;
    this.undone.push(e);
    await e.undo();
    return true;
  }

  async redo(): Promise<boolean> {
    const e = this.undone.pop();
    if (!e) return false;
    this.done.push(e);
    await e.redo();
    return true;
  }

  /** Forgets a step its toast took back. */
  drop(entry: UndoEntry): void {
    this.done = this.done.filter((e) => e !== entry);
  }

  clear(): void {
    this.done = [];
    this.undone = [];
  }

  get sizes(): { undo: number; redo: number } {
    return { undo: this.done.length, redo: this.undone.length };
  }
}

/** One stack per page: the film window clears it when another film opens. */
export const pageUndo = new UndoStack();

/**
 * A step that both ⌘Z and its toast's "Undo" take back: whichever comes first takes the other
 * away, so the toast never offers what is already back and ⌘Z never spends a press on it.
 */
export function sayUndoable(text: string, entry: UndoEntry, stack: UndoStack = pageUndo): void {
  const action: ToastAction = {
    label: "Undo",
    run: () => {
      stack.drop(step);
      void entry.undo();
    },
  };
  const step: UndoEntry = {
    undo: () => (useUi.getState().withdrawToast(action), entry.undo()),
    redo: entry.redo,
  };
  stack.push(step);
  useUi.getState().say(text, "info", action);
}
