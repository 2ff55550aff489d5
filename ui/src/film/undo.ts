// The page's undo stack for work outside the canvas (scene order, picture moves).

import { steps } from "../ui/steps";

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
    steps.stamp(entry);
    this.done.push(entry);
    if (this.done.length > UNDO_MAX) this.done.shift();
    this.undone = [];
  }

  async undo(): Promise<boolean> {
    const e = this.done.pop();
    if (!e) return false;
    steps.stamp(e);
    this.undone.push(e);
    await e.undo();
    return true;
  }

  async redo(): Promise<boolean> {
    const e = this.undone.pop();
    if (!e) return false;
    steps.stamp(e);
    this.done.push(e);
    await e.redo();
    return true;
  }

  clear(): void {
    this.done = [];
    this.undone = [];
  }

  /** When the step that undo (or redo) would take was last done or taken back; 0 for none. */
  latest(kind: "undo" | "redo"): number {
    const list = kind === "undo" ? this.done : this.undone;
    return steps.at(list[list.length - 1]);
  }

  get sizes(): { undo: number; redo: number } {
    return { undo: this.done.length, redo: this.undone.length };
  }
}

/** One stack per page: the film window clears it when another film opens. */
export const pageUndo = new UndoStack();
