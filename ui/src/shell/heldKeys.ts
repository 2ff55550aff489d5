// Keys typed for a field that is on its way (the Brief's editor still loading, a note's field that
// didn't take the focus): held in order from the moment the field was asked for, then typed into
// it once it has the focus, each as its own key would be, before any key after them. When the
// field doesn't come (a press elsewhere, Escape, its screen left) they are dropped, all of them:
// a key lands whole and in order in the field it was typed for, or nowhere.

import { editable } from "./guards";

/** Puts text at the field's caret as typing would (its input rules, its change handlers). */
export type Typer = (text: string) => void;

interface Offered {
  field: HTMLElement;
  type: Typer;
  /** Whether the field takes text now (an editor may have the focus before it is editable). */
  ready: () => boolean;
}

interface Holding {
  /** A press inside this keeps the keys; anywhere else drops them. */
  within: string;
  /** The keys held, in order: characters and Enter. */
  keys: { key: string; code: string; shift: boolean }[];
}

let holding: Holding | null = null;
const offered = new Set<Offered>();
let landing = false;

/** Holds the keys typed from now for a field inside `within`; nothing when it already holds for it. */
export function holdKeys(within: string): void {
  if (holding?.within === within) return;
  if (!holding) listen(true);
  holding = { within, keys: [] };
}

/** Drops what is held for `within` (its screen went) and ends the holding. */
export function dropHeldKeys(within: string): void {
  if (holding?.within === within) end();
}

/** Whether keys are held (for a field inside `within`, when given). */
export function holdingKeys(within?: string): boolean {
  return holding !== null && (within === undefined || holding.within === within);
}

/**
 * `field` takes held keys once the focus is inside it and `ready` says so; answers the offer's
 * end. Held keys land at once when it already has the focus.
 */
export function offerField(field: HTMLElement, type: Typer, ready: () => boolean = () => true): () => void {
  const o: Offered = { field, type, ready };
  offered.add(o);
  land();
  return () => void offered.delete(o);
}

/** Types the held keys into the offered field that has the focus, if one has; ends the holding then. */
function land(): void {
  const h = holding;
  if (!h || landing) return;
  const at = document.activeElement;
  const o = at instanceof HTMLElement ? [...offered].find((x) => x.field.contains(at) && x.ready()) : undefined;
  if (!o || !at) return;
  end();
  landing = true;
  try {
    for (const k of h.keys) {
      // The field's own handlers hear the key first (Enter sends a note, an editor's keymap splits
      // the block); what they leave is typed.
      const down = new KeyboardEvent("keydown", { key: k.key, code: k.code, shiftKey: k.shift, bubbles: true, cancelable: true, composed: true });
      const into = document.activeElement instanceof HTMLElement && o.field.contains(document.activeElement) ? document.activeElement : o.field;
      if (into.dispatchEvent(down)) o.type(k.key === "Enter" ? "\n" : k.key);
      // A key that sent or closed the field leaves the rest nowhere to go.
      if (!o.field.isConnected || !offered.has(o)) break;
    }
  } finally {
    landing = false;
  }
}

function end(): void {
  holding = null;
  listen(false);
}

function listen(on: boolean): void {
  const f = on ? window.addEventListener.bind(window) : window.removeEventListener.bind(window);
  f("keydown", onKey, true);
  f("pointerdown", onPress, true);
  f("mousedown", onPress, true);
  f("focusin", land, true);
}

function onPress(e: Event): void {
  const h = holding;
  if (!h) return;
  if (e.target instanceof Element && e.target.closest(h.within)) return;
  end();
}

function onKey(e: KeyboardEvent): void {
  const h = holding;
  if (!h || landing) return;
  if (e.isComposing || e.keyCode === 229 || e.ctrlKey || e.metaKey || e.altKey) return;
  // The field has the focus now: what was held goes first, then this key as usual.
  land();
  if (holding !== h) return;
  // Escape, or the keys are no longer for it: the focus is in another field.
  if (e.key === "Escape" || editable(document.activeElement)) return end();
  // One character (an emoji is two code units), or Enter.
  if ([...e.key].length === 1 || e.key === "Enter") h.keys.push({ key: e.key, code: e.code, shift: e.shiftKey });
  else if (e.key === "Backspace") h.keys.pop();
  else return;
  e.preventDefault();
  e.stopPropagation();
}

/** Typing into a text field as a keyboard does: at the caret, heard by React's change handler. */
export function typeInto(el: HTMLTextAreaElement | HTMLInputElement): Typer {
  return (text) => {
    if (document.activeElement === el && document.execCommand?.("insertText", false, text)) return;
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? start;
    const next = el.value.slice(0, start) + text + el.value.slice(end);
    // The prototype's setter, past React's own, so the input event carries a change.
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(el, next);
    el.setSelectionRange(start + text.length, start + text.length);
    el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
  };
}
