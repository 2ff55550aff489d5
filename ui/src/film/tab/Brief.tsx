import { lazy, Suspense, useEffect, useRef } from "react";
import { ops } from "../../commands";
import { useQuery } from "../../cache";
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


/**
 * Keys typed from a click on the Brief until its editor has its text and the caret (the script,
 * the Brief and the access may all still be on their way): held in order, typed once it has.
 */
export const earlyKeys = {
  held: null as string[] | null,
  /** The click asked for editing before the editor could start. */
  wanted: false,
  /** Types text where the editor's caret is; set while an editor is shown. */
  typer: null as ((text: string) => void) | null,
  hold(): void {
    if (this.held) return;
    this.held = [];
    window.addEventListener("keydown", onEarlyKey, true);
    window.addEventListener("mousedown", onEarlyClick, true);
  },
  /** The held text, and holding ends. */
  take(): string {
    const text = (this.held ?? []).join("");
    this.held = null;
    this.wanted = false;
    window.removeEventListener("keydown", onEarlyKey, true);
    window.removeEventListener("mousedown", onEarlyClick, true);
    return text;
  },
};

// A click elsewhere means the keys are no longer for the Brief.
function onEarlyClick(e: MouseEvent): void {
  if (!(e.target instanceof Element && e.target.closest(".brief"))) earlyKeys.take();
}

function onEarlyKey(e: KeyboardEvent): void {
  const held = earlyKeys.held;
  if (!held || e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
  // The editor has the caret now: what was held goes first, then this key as usual.
  if (earlyKeys.typer && document.activeElement?.closest("[data-rich-text][contenteditable=true]")) return earlyKeys.typer(earlyKeys.take());
  if (e.key === "Escape") return void earlyKeys.take();
  if (e.key.length === 1) held.push(e.key);
  else if (e.key === "Enter") held.push("\n");
  else if (e.key === "Backspace") held.pop();
  else return;
  e.preventDefault();
  e.stopPropagation();
}

// The editor and its Markdown reader are most of the page's script and only the Brief uses them:
// they load when a Brief first shows.
const Editor = lazy(() => import("./BriefEditor").then((m) => ({ default: m.BriefEditor })));

/** `canEdit` is undefined while the film's access is still unknown. */
export function BriefSection(props: { film: string; canEdit: boolean | undefined; documents: number }) {
  return (
    <Suspense fallback={<BriefLoading film={props.film} />}>
      <Editor {...props} />
    </Suspense>
  );
}

/** The Brief's frame while the editor loads, its text asked for meanwhile: the editor then fills it. */
function BriefLoading({ film }: { film: string }) {
  useQuery<Brief>(briefKey(film), () => ops.getBrief(film));
  return (
    <section className="film-section brief" aria-label="Brief" aria-busy="true" data-editing={false}>
      <div className="section-top">
        <h2>Brief</h2>
        <span className="meta" />
        <span className="section-actions" />
      </div>
      <div className="brief-body" onMouseDown={() => ((earlyKeys.wanted = true), earlyKeys.hold())}>
        <div className="brief-text" />
      </div>
    </section>
  );
}
