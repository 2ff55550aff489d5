// Refusals of the core kept for later: the text of a refusal for a film that is not open (one
// per film, in arrival order), and record ids refused in the last 5 s.
export const REFUSED_FOR = 5_000;

const kept = new Map<string, string>();
const refused = new Map<string, number>();
const watchers = new Set<() => void>();

export function keepRefusal(film: string, text: string): void {
  kept.delete(film);
  kept.set(film, text);
  for (const w of [...watchers]) w();
}

/** The kept refusal of one film, or (for none) the oldest kept one; taken at most once. */
export function takeRefusal(film: string | null): { film: string; text: string } | undefined {
  const at = film ?? kept.keys().next().value;
  if (at === undefined) return undefined;
  const text = kept.get(at);
  if (text === undefined) return undefined;
  kept.delete(at);
  return { film: at, text };
}

export function watchRefusals(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

export function markRefused(ids: readonly string[], now = Date.now()): void {
  for (const id of ids) refused.set(id, now + REFUSED_FOR);
}

/** Whether a record was refused in the last 5 s; the mark is read once. */
export function takeRefused(id: string, now = Date.now()): boolean {
  const until = refused.get(id);
  refused.delete(id);
  return until !== undefined && until > now;
}

/** Films being left: their "project_context_changed" is not a move to Trash. */
export const leaving = new Set<string>();
/** Films whose access ended in this session. */
export const ended = new Set<string>();
