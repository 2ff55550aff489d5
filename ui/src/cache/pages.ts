import type { RunCursor, RunPage } from "../commands/ops";
import type { Key } from "./reloads";

export const PAGE_SIZE = 100;

export interface PagedRun {
  id: string;
  created_at: string;
}

// Cursors per film, scene and liked-only flag: {created_at, id} of the last run of each full page.
const cursorsByScene = new Map<string, RunCursor[]>();
const NONE: readonly RunCursor[] = Object.freeze([]);

/** The paged batches of one scene: keys and page arguments from the kept cursors. */
export class ScenePages {
  private readonly id: string;

  constructor(
    readonly film: string,
    readonly scene: string,
    readonly likedOnly: boolean,
  ) {
    this.id = JSON.stringify([film, scene, likedOnly]);
  }

  get cursors(): readonly RunCursor[] {
    return cursorsByScene.get(this.id) ?? NONE;
  }

  /** How many pages there are to show: one more than there are cursors. */
  get count(): number {
    return this.cursors.length + 1;
  }

  key(n: number): Key {
    const base = ["scene_runs", this.film, this.scene, this.likedOnly];
    return n === 0 ? base : [...base, this.cursors[n - 1]!.id];
  }

  /** Page n: before the cursor of page n − 1; a closed window up to cursor n, or 100 for the last page. */
  page(n: number): RunPage {
    const c = this.cursors;
    const before = n > 0 ? c[n - 1]! : null;
    return n < c.length ? { before, since: c[n]!, limit: null } : { before, since: null, limit: PAGE_SIZE };
  }

  /** The pages joined in order, each run once. */
  static join<R extends PagedRun>(pages: readonly (readonly R[] | undefined)[]): R[] {
    const seen = new Set<string>();
    const out: R[] = [];
    for (const page of pages) for (const run of page ?? []) if (!seen.has(run.id)) (seen.add(run.id), out.push(run));
    return out;
  }

  /** More to load while the last page is not loaded yet or is full. */
  hasMore(last: readonly PagedRun[] | undefined): boolean {
    return last === undefined || last.length >= PAGE_SIZE;
  }

  /**
   * Opens the next page after the loaded, full last page; seen is the cursor list the caller
   * read the page with, so a list changed meanwhile adds nothing.
   */
  loadMore(last: readonly PagedRun[] | undefined, seen: readonly RunCursor[]): boolean {
    const now = this.cursors;
    if (!last || last.length < PAGE_SIZE || now !== seen) return false;
    const end = last[last.length - 1]!;
    cursorsByScene.set(this.id, [...now, { created_at: end.created_at, id: end.id }]);
    return true;
  }
}

export interface PictureNote {
  image_id?: string | null;
  done_at?: string | null;
}

export function notesKey(film: string, pictureIds: readonly string[]): Key {
  return ["image_notes", film, pictureIds.join(",")];
}

/** Open notes per picture: notes with a picture and no done time. */
export function openNotes(notes: readonly PictureNote[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const n of notes) if (n.image_id && !n.done_at) counts.set(n.image_id, (counts.get(n.image_id) ?? 0) + 1);
  return counts;
}
