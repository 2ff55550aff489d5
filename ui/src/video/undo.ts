// Undo for a video's marks: stacks of snapshots of its review state, at most 200 a video.

export interface VideoMark {
  id: string;
  video_id: string;
  in_frame: number;
  out_frame: number;
  author: string;
  author_id: string | null;
  created_at: string;
}

export interface VideoNote {
  id: string;
  video_id: string;
  mark_id: string | null;
  frame: number;
  parent_id: string | null;
  text: string;
  author: string;
  author_id: string | null;
  mine: boolean;
  photo_url: string | null;
  done_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface Snapshot {
  video_id: string;
  liked: boolean;
  marks: VideoMark[];
  notes: VideoNote[];
}

export const UNDO_DEPTH = 200;

/**
 * What a restore sends: the snapshot's like and marks, and its notes with every note written
 * since (anyone's) kept. A kept note whose mark the undo takes away stays at that mark's first
 * frame on no mark, as removing the mark would leave it.
 */
export function restoring(snapshot: Snapshot, now: Snapshot): Snapshot {
  const had = new Set(snapshot.notes.map((n) => n.id));
  const marks = new Set(snapshot.marks.map((m) => m.id));
  const since = now.notes
    .filter((n) => !had.has(n.id))
    .map((n) => {
      if (n.mark_id === null || marks.has(n.mark_id)) return n;
      const gone = now.marks.find((m) => m.id === n.mark_id);
      return { ...n, mark_id: null, frame: gone ? gone.in_frame : n.frame };
    });
  return { ...snapshot, notes: [...snapshot.notes, ...since] };
}

export interface UndoPort {
  snapshot(): Promise<Snapshot>;
  restore(s: Snapshot): Promise<unknown>;
}

/** One video's undo and redo stacks. */
export class MarkUndo {
  undo: Snapshot[] = [];
  redo: Snapshot[] = [];
  constructor(private readonly port: UndoPort) {}

  /** Takes a snapshot, then makes the change. */
  async change<T>(make: () => Promise<T>): Promise<T> {
    const s = await this.port.snapshot();
    this.undo.push(s);
    if (this.undo.length > UNDO_DEPTH) this.undo.splice(0, this.undo.length - UNDO_DEPTH);
    this.redo = [];
    return make();
  }

  /** ⌘Z (or ⇧⌘Z with `back` false): false when there is nothing to do; a failed restore keeps its step. */
  async step(back = true): Promise<boolean> {
    const from = back ? this.undo : this.redo;
    const to = back ? this.redo : this.undo;
    const s = from.pop();
    if (!s) return false;
    try {
      const now = await this.port.snapshot();
      await this.port.restore(restoring(s, now));
      to.push(now);
      if (to.length > UNDO_DEPTH) to.splice(0, to.length - UNDO_DEPTH);
      return true;
    } catch (failure) {
      from.push(s);
      throw failure;
    }
  }
}
