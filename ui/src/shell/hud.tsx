import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { userSentence } from "../commands";
import { keyLabel } from "../shortcuts/keys";
import { useUi } from "../ui";
import { slot } from "./slot";

/** Everything that floats (menus, dialogs, tips) goes into the one stacking root. */
export function Hud({ children }: { children: ReactNode }) {
  const root = document.getElementById("hud-portal");
  return root ? createPortal(children, root) : <>{children}</>;
}

// ---- dialogs

const FOCUSABLE = 'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert]"));
}

// The open dialogs, newest last: only the newest answers the keys.
const dialogs: HTMLElement[] = [];

/**
 * A box over a scrim; a press outside it or Escape (wherever focus is) closes it. Tab stays
 * inside it, and focus goes back where it was when it closes.
 */
export function Dialog(props: { label: string; role?: "dialog" | "alertdialog"; className?: string; onClose: () => void; children: ReactNode }) {
  const { label, role = "dialog", className = "dialog", onClose, children } = props;
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Taken at the first render, before a field of the dialog's own (autoFocus) takes focus.
  const [before] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    dialogs.push(el);
    // A field or button of the dialog's own that took focus as it mounted keeps it.
    if (!el.contains(document.activeElement)) (focusables(el)[0] ?? el).focus();
    const onKey = (e: KeyboardEvent) => {
      if (dialogs[dialogs.length - 1] !== el || document.querySelector('[role="menu"]')) return;
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
      } else if (e.key === "Tab") {
        const all = focusables(el);
        if (all.length === 0) return e.preventDefault();
        const at = all.indexOf(document.activeElement as HTMLElement);
        const next = at < 0 ? (e.shiftKey ? all.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + all.length) % all.length;
        e.preventDefault();
        all[next]!.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      dialogs.splice(dialogs.indexOf(el), 1);
      if (before?.isConnected && (!document.activeElement || document.activeElement === document.body || el.contains(document.activeElement))) {
        before.focus();
      }
    };
  }, []);
  return (
    <div className="scrim" onMouseDown={onClose}>
      <div ref={box} role={role} aria-label={label} aria-modal="true" tabIndex={-1} className={className} onMouseDown={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}

// ---- toasts

/** A failed call told as an error toast, in the user's words. */
export const sayFailure = (failure: unknown) => useUi.getState().say(userSentence(failure), "error");

export function ToastHost() {
  const toast = useUi((s) => s.toasts.current);
  const dismiss = useUi((s) => s.dismissToast);
  if (!toast) return null;
  return (
    <Hud>
      <div className="toast" role="status" data-kind={toast.kind}>
        <span className="toast-text">{toast.text}</span>
        {toast.count > 1 && <span className="toast-count">{toast.count}</span>}
        {toast.action && (
          <button
            type="button"
            onClick={() => {
              const run = toast.action!.run;
              dismiss();
              run();
            }}
          >
            {toast.action.label}
          </button>
        )}
        <button type="button" className="quiet" aria-label="Dismiss" onClick={dismiss}>
          ×
        </button>
      </div>
    </Hud>
  );
}

// ---- confirmations

interface Asking {
  title: string;
  body: string;
  action: string;
  cancel: string;
  danger: boolean;
  answer: (yes: boolean) => void;
}
const asking = slot<Asking | null>(null);

export interface ConfirmOptions {
  title: string;
  body: string;
  action: string;
  cancel?: string;
  danger?: boolean;
}

/** Asks the user; answers true for the action. One question at a time: a new one declines the old. */
export function confirm(o: ConfirmOptions): Promise<boolean> {
  asking.get()?.answer(false);
  return new Promise((answer) =>
    asking.set({ title: o.title, body: o.body, action: o.action, cancel: o.cancel ?? "Cancel", danger: o.danger ?? false, answer }),
  );
}

function settle(yes: boolean) {
  const a = asking.get();
  if (!a) return;
  asking.set(null);
  a.answer(yes);
}

export function ConfirmHost() {
  const a = asking.use();
  const act = useRef<HTMLButtonElement>(null);
  useEffect(() => act.current?.focus(), [a]);
  if (!a) return null;
  return (
    <Hud>
      <Dialog role="alertdialog" label={a.title} onClose={() => settle(false)}>
        <h2>{a.title}</h2>
        <p>{a.body}</p>
        <div className="dialog-buttons">
          <button type="button" className="quiet" onClick={() => settle(false)}>
            {a.cancel}
          </button>
          <button type="button" ref={act} className={a.danger ? "danger" : "primary"} onClick={() => settle(true)}>
            {a.action}
          </button>
        </div>
      </Dialog>
    </Hud>
  );
}

// ---- menus

export type MenuItem =
  | { label: string; run: () => void; danger?: boolean; disabled?: boolean; checked?: boolean; mark?: ReactNode; hint?: string }
  | "separator";

interface Open {
  items: MenuItem[];
  x: number;
  y: number;
  label: string;
  /** What had focus when the menu opened: it gets it back when the menu closes. */
  opener: HTMLElement | null;
}
const menu = slot<Open | null>(null);

/** Opens a menu at a point of the window (a right click, or under its button). */
export function openMenu(label: string, items: MenuItem[], x: number, y: number): void {
  const active = document.activeElement;
  const opener = active instanceof HTMLElement && active !== document.body ? active : null;
  menu.set({ label, items, x, y, opener: menu.get()?.opener ?? opener });
}

/** Closes the open menu; focus goes back to what opened it. */
export function closeMenu(): void {
  const m = menu.get();
  if (!m) return;
  menu.set(null);
  if (m.opener?.isConnected) m.opener.focus();
}

/** The next enabled item from `from` in direction `step` (wrapping), or the first or last. */
function moveIn(box: HTMLElement, key: string): void {
  const items = [...box.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLButtonElement);
  const n = items.length;
  const next =
    key === "Home" ? 0
    : key === "End" ? n - 1
    : key === "ArrowUp" ? (at < 0 ? n - 1 : (at - 1 + n) % n)
    : at < 0 ? 0 : (at + 1) % n;
  items[next]!.focus();
}

const MOVES = new Set(["ArrowDown", "ArrowUp", "Home", "End"]);

export function MenuHost() {
  const m = menu.use();
  const box = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  useLayoutEffect(() => {
    if (!m || !box.current) return setAt(null);
    const r = box.current.getBoundingClientRect();
    setAt({ x: Math.max(8, Math.min(m.x, window.innerWidth - r.width - 8)), y: Math.max(8, Math.min(m.y, window.innerHeight - r.height - 8)) });
  }, [m]);
  // Focus moves in once the menu is placed and visible: a hidden element can't take it.
  useEffect(() => {
    if (at && box.current && !box.current.contains(document.activeElement)) moveIn(box.current, "Home");
  }, [at]);
  if (!m) return null;
  return (
    <Hud>
      <div className="menu-catcher" onMouseDown={closeMenu} onContextMenu={(e) => (e.preventDefault(), closeMenu())}>
        <div
          ref={box}
          role="menu"
          aria-label={m.label}
          className="menu"
          style={{ left: (at ?? m).x, top: (at ?? m).y, visibility: at ? "visible" : "hidden" }}
          onMouseDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              closeMenu();
            } else if (MOVES.has(e.key)) {
              e.preventDefault();
              moveIn(e.currentTarget, e.key);
            } else if (e.key === "Tab") {
              // Nothing behind the menu takes focus while it is open.
              e.preventDefault();
              moveIn(e.currentTarget, e.shiftKey ? "ArrowUp" : "ArrowDown");
            }
          }}
        >
          {m.items.map((item, i) =>
            item === "separator" ? (
              <div key={i} role="separator" className="menu-separator" />
            ) : (
              <button
                key={i}
                type="button"
                role={item.checked === undefined ? "menuitem" : "menuitemcheckbox"}
                aria-checked={item.checked}
                className={item.danger ? "danger" : undefined}
                disabled={item.disabled}
                tabIndex={-1}
                onClick={() => {
                  closeMenu();
                  item.run();
                }}
              >
                {item.mark}
                <span className="menu-label">{item.label}</span>
                {item.checked && <span className="menu-check">✓</span>}
                {item.hint && <span className="menu-hint">{keyLabel(item.hint)}</span>}
              </button>
            ),
          )}
        </div>
      </div>
    </Hud>
  );
}
