import { useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { userSentence } from "../commands";
import { useUi } from "../ui";
import { slot } from "./slot";

/** Everything that floats (menus, dialogs, tips) goes into the one stacking root. */
export function Hud({ children }: { children: ReactNode }) {
  const root = document.getElementById("hud-portal");
  return root ? createPortal(children, root) : <>{children}</>;
}

// ---- dialogs

/** A box over a scrim; a press outside it or Escape closes it. */
export function Dialog(props: { label: string; role?: "dialog" | "alertdialog"; className?: string; onClose: () => void; children: ReactNode }) {
  const { label, role = "dialog", className = "dialog", onClose, children } = props;
  return (
    <div className="scrim" onMouseDown={onClose}>
      <div role={role} aria-label={label} className={className} onMouseDown={(e) => e.stopPropagation()} onKeyDown={(e) => e.key === "Escape" && onClose()}>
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
}
const menu = slot<Open | null>(null);

/** Opens a menu at a point of the window (a right click, or under its button). */
export function openMenu(label: string, items: MenuItem[], x: number, y: number): void {
  menu.set({ label, items, x, y });
}
export const closeMenu = () => menu.set(null);

export function MenuHost() {
  const m = menu.use();
  const box = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  useEffect(() => {
    if (!m || !box.current) return setAt(null);
    const r = box.current.getBoundingClientRect();
    setAt({ x: Math.max(8, Math.min(m.x, window.innerWidth - r.width - 8)), y: Math.max(8, Math.min(m.y, window.innerHeight - r.height - 8)) });
    box.current.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, [m]);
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
          onKeyDown={(e) => e.key === "Escape" && closeMenu()}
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
                onClick={() => {
                  closeMenu();
                  item.run();
                }}
              >
                {item.mark}
                <span className="menu-label">{item.label}</span>
                {item.checked && <span className="menu-check">✓</span>}
                {item.hint && <span className="menu-hint">{item.hint}</span>}
              </button>
            ),
          )}
        </div>
      </div>
    </Hud>
  );
}
