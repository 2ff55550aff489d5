// The Brief as the Film tab and its editor share it: its key and shape, the text a stale save
// kept, and the keys a click on it holds until its editor is up. The loading frame (Brief.tsx)
// and the editor (BriefEditor.tsx, loaded on demand) both read this; neither imports the other's
// state.
import { useEffect, useRef } from "react";
import { slot } from "../../shell/slot";
import { FILM_TAB, useUi, type Toast } from "../../ui";
import { BRIEF_STALE } from "./texts";

export interface BriefVersion {
  id: string;
  author: string;
  created_at: string;
}
export interface Brief {
  text: string;
  hash: string | null;
  editable: boolean;
  available: boolean;
  drafting: boolean;
  history: BriefVersion[];
}

export const briefKey = (film: string) => ["brief", film] as const;
export const STALE = "changed since you opened it";
export const DRAFT_BARS = [72, 92, 64, 84, 48];

/**
 * Keys typed from a click on the Brief until its editor has its text and the caret (the script,
 * the Brief and the access may all still be on their way) are held for it (shell/heldKeys) inside
 * this. While they are, the click still asks for editing; a press elsewhere or Escape lets both go.
 */
export const BRIEF_KEYS = ".brief";

/**
 * The person's text that a stale save would have lost: offered back whenever no toast shows,
 * until it is put back, dismissed or the film closes.
 */
export const kept = slot<{ film: string; text: string } | null>(null);
/** The text to edit again, taken by the Brief once it shows. */
export const putBack = slot<string | null>(null);
let keptToast: Toast | null = null;

export function offerKept() {
  const k = kept.get();
  if (!k) return;
  const run = () => {
    kept.set(null);
    putBack.set(k.text);
    useUi.getState().openScene(FILM_TAB, true);
  };
  useUi.getState().say(BRIEF_STALE, "error", { label: "Put mine back", run });
  keptToast = useUi.getState().toasts.current;
}

/** The film window's watch over a kept Brief text. */
export function useKeptBrief(film: string): void {
  const toasts = useUi((s) => s.toasts);
  const before = useRef(toasts);
  useEffect(() => {
    const was = before.current;
    before.current = toasts;
    const k = kept.get();
    if (!k || k.film !== film) return;
    // Dismissed: it left and nothing new took its place.
    if (keptToast !== null && was.current === keptToast && (toasts.current === null || toasts.current === was.waiting)) {
      kept.set(null);
      keptToast = null;
      return;
    }
    if (toasts.current === null) offerKept();
  }, [toasts, film]);
  useEffect(
    () => () => {
      if (kept.get()?.film === film) kept.set(null);
      putBack.set(null);
    },
    [film],
  );
}
