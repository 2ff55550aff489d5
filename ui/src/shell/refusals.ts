// Refusals of the core kept for later: the text of a refusal for a film that is not open (one
// per film, in arrival order), and record ids refused in the last 5 s.
import { slot } from "./slot";

export const REFUSED_FOR = 5_000;

const kept = new Map<string, string>();
const refused = new Map<string, number>();
// Counts the refusals kept, so a screen can look again when one arrives.
const keptCount = slot(0);

export function keepRefusal(film: string, text: string): void {
  kept.delete(film);
  kept.set(film, text);
  keptCount.set(keptCount.get() + 1);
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

/** Changes whenever a refusal is kept. */
export const useKeptRefusals = (): number => keptCount.use();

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
