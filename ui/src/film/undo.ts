// The page's undo stack for work outside the canvas (scene order, picture moves).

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
