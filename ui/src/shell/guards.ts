// Page-wide keyboard and scroll behaviour, installed once by the main chunk before any screen's
// own handlers (capture phase on the window).

const taken = new WeakSet<Event>();

/** Whether an open dialog or menu took this key press, so screen shortcuts leave it alone. */
export function takenByDialog(e: Event): boolean {
  return taken.has(e);
}

/** Whether an input method is composing text for this key press. */
export function composing(e: KeyboardEvent): boolean {
  return e.isComposing || e.keyCode === 229;
}

export function editable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLInputElement) return !["button", "checkbox", "radio", "range", "submit", "reset", "file", "color"].includes(target.type);
  return target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || (target as HTMLElement).isContentEditable;
}

// Dialogs other than the picture and video viewers (which keep their shortcuts), and context menus.
const HOLDING = '[role="dialog"]:not([data-viewer]), [role="alertdialog"], [role="menu"]';

const REPEATING = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Tab", "+", "=", "-", "_"]);

function mayRepeat(e: KeyboardEvent): boolean {
  if (REPEATING.has(e.key)) return true;
  return (e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "z";
}

function stop(e: KeyboardEvent): void {
  e.preventDefault();
  e.stopImmediatePropagation();
}

export function keyGuard(e: KeyboardEvent, doc: Document = document): void {
  if (doc.querySelector(HOLDING)) taken.add(e);
  const inField = editable(e.target);
  if (!inField && e.key === "Backspace") e.preventDefault();
  if (!e.repeat) return;
  if (inField ? e.key === "Enter" && !e.shiftKey : !mayRepeat(e)) stop(e);
}

export function compositionGuard(e: KeyboardEvent): void {
  if ((e.key !== "Enter" && e.key !== "Escape") || !composing(e)) return;
  // The rich-text editor still gets it; nothing else does.
  taken.add(e);
  const inEditor = e.target instanceof Element && e.target.closest("[data-rich-text]") !== null;
  if (!inEditor) e.stopImmediatePropagation();
}

export const SCROLL_MARK_FOR = 1_000;

export function installGuards(target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    compositionGuard(e);
    keyGuard(e, target.document);
  };
  const timers = new WeakMap<Element, ReturnType<typeof setTimeout>>();
  const onScroll = (e: Event) => {
    const el = e.target instanceof Document ? e.target.documentElement : e.target;
    if (!(el instanceof Element)) return;
    el.setAttribute("data-scrolling", "");
    clearTimeout(timers.get(el));
    timers.set(
      el,
      setTimeout(() => el.removeAttribute("data-scrolling"), SCROLL_MARK_FOR),
    );
  };
  target.addEventListener("keydown", onKey, { capture: true });
  target.document.addEventListener("scroll", onScroll, { capture: true, passive: true });
  return () => {
    target.removeEventListener("keydown", onKey, { capture: true });
    target.document.removeEventListener("scroll", onScroll, { capture: true });
  };
}
