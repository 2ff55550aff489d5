import { useEffect, useLayoutEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Dialog as RadixDialog, Popover as RadixPopover } from "radix-ui";
import { DismissableLayer, FocusScope } from "radix-ui/internal";
import { userSentence } from "../commands";
import { keyLabel } from "../shortcuts/keys";
import { useUi } from "../ui";
import { slot } from "./slot";

/** Everything that floats (menus, dialogs, tips) goes into the one stacking root. */
export function Hud({ children }: { children: ReactNode }) {
  const root = document.getElementById("hud-portal");
  return root ? createPortal(children, root) : <>{children}</>;
}

// ---- dialogs and popovers

const hudPortal = () => document.getElementById("hud-portal") ?? undefined;

// A menu opened from inside a dialog, the toast and the tips float beside the dialog: a press
// or focus there is not one outside it.
const BESIDE = ".menu-catcher, .toast, .tooltip";
function besideIt(e: Event): void {
  if (e.target instanceof Element && e.target.closest(BESIDE)) e.preventDefault();
}

/**
 * A box over a scrim; a press outside it or Escape (wherever focus is) closes it. Tab stays
 * inside it, and focus goes back where it was when it closes.
 */
export function Dialog(props: { label: string; role?: "dialog" | "alertdialog"; className?: string; onClose: () => void; children: ReactNode }) {
  const { label, role = "dialog", className = "dialog", onClose, children } = props;
  // Taken at the first render, before a field of the dialog's own (autoFocus) takes focus.
  const [before] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixDialog.Portal container={hudPortal()}>
        <RadixDialog.Overlay className="scrim">
          <RadixDialog.Content
            role={role}
            aria-label={label}
            aria-describedby={undefined}
            className={className}
            onEscapeKeyDown={(e) => {
              // Escape closes the menu first.
              if (document.querySelector('[role="menu"]')) e.preventDefault();
            }}
            onPointerDownOutside={besideIt}
            onFocusOutside={besideIt}
            onCloseAutoFocus={(e) => {
              e.preventDefault();
              const now = document.activeElement;
              if (before?.isConnected && (!now || now === document.body)) before.focus();
            }}
          >
            {children}
          </RadixDialog.Content>
        </RadixDialog.Overlay>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

/**
 * A small box beside its trigger; Escape or a press outside closes it, Tab cycles inside it, and
 * focus goes back to the trigger.
 */
export function Popover(props: {
  label: string;
  trigger: ReactElement;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  className?: string;
  children: ReactNode;
}) {
  const { label, trigger, open, onOpenChange, side = "bottom", align = "center", className = "popover", children } = props;
  return (
    <RadixPopover.Root open={open} onOpenChange={onOpenChange}>
      <RadixPopover.Trigger asChild>{trigger}</RadixPopover.Trigger>
      <RadixPopover.Portal container={hudPortal()}>
        <RadixPopover.Content
          aria-label={label}
          role="dialog"
          className={className}
          side={side}
          align={align}
          sideOffset={6}
          collisionPadding={8}
          onEscapeKeyDown={(e) => {
            if (document.querySelector('[role="menu"]')) e.preventDefault();
          }}
          onPointerDownOutside={besideIt}
          onFocusOutside={besideIt}
        >
          {children}
        </RadixPopover.Content>
      </RadixPopover.Portal>
    </RadixPopover.Root>
  );
}

// ---- toasts

/** A failed call told as an error toast, in the user's words. */
export const sayFailure = (failure: unknown) => useUi.getState().say(userSentence(failure), "error");

/** How far a toast stands up from the window's foot: above any composer shown, never over its buttons. */
function useToastLift(toast: unknown): number | undefined {
  const [lift, setLift] = useState<number | undefined>(undefined);
  useLayoutEffect(() => {
    if (!toast) return;
    const measure = () => {
      let top = window.innerHeight;
      for (const el of document.querySelectorAll<HTMLElement>(".composer")) if (el.offsetParent !== null) top = Math.min(top, el.getBoundingClientRect().top);
      setLift(top < window.innerHeight ? window.innerHeight - top + 8 : undefined);
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [toast]);
  return lift;
}

export function ToastHost() {
  const toast = useUi((s) => s.toasts.current);
  const dismiss = useUi((s) => s.dismissToast);
  const lift = useToastLift(toast);
  if (!toast) return null;
  return (
    <Hud>
      <DismissableLayer.Branch className="toast" role="status" data-kind={toast.kind} style={lift === undefined ? undefined : { bottom: lift }}>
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
      </DismissableLayer.Branch>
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
  /** A part that only shows (the account menu's person), never focused. */
  | { head: ReactNode }
  | "separator";

interface Open {
  items: MenuItem[];
  x: number;
  y: number;
  label: string;
  /** The point is the menu's bottom-left corner: it opens upwards. */
  above: boolean;
  /** The button it hangs from, top and bottom: a menu with no room on its side opens on the other side of it. */
  from: { top: number; bottom: number } | null;
  /** What had focus when the menu opened: it gets it back when the menu closes. */
  opener: HTMLElement | null;
}
const menu = slot<Open | null>(null);

/**
 * Opens a menu at a point of the window (a right click, under its button, or above it, with the
 * button's box as `from`). Without room on its side it opens on the other side of the point or the
 * button; with room on neither it slides onto the window, and scrolls when taller than it.
 */
export function openMenu(label: string, items: MenuItem[], x: number, y: number, above = false, from?: { top: number; bottom: number }): void {
  const active = document.activeElement;
  const opener = active instanceof HTMLElement && active !== document.body ? active : null;
  menu.set({ label, items, x, y, above, from: from ?? null, opener: menu.get()?.opener ?? opener });
}

/** How far a menu keeps from the window's edges. */
const EDGE = 8;

/** The top of a menu `height` tall opened at `m`: on its own side when it fits, else on the other. */
function menuTop(m: { y: number; above: boolean; from: { top: number; bottom: number } | null }, height: number, room: number): number {
  const below = m.above ? (m.from ? m.from.bottom + 4 : m.y) : m.y;
  const over = (m.above ? m.y : m.from ? m.from.top - 4 : m.y) - height;
  const fitsBelow = below + height <= room - EDGE;
  const fitsOver = over >= EDGE;
  const top = m.above ? (fitsOver || !fitsBelow ? over : below) : fitsBelow || !fitsOver ? below : over;
  return Math.max(EDGE, Math.min(top, room - height - EDGE));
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
    setAt({ x: Math.max(EDGE, Math.min(m.x, window.innerWidth - r.width - EDGE)), y: menuTop(m, r.height, window.innerHeight) });
  }, [m]);
  // Escape closes the menu wherever the focus is: a menu of disabled items alone can't take it,
  // and a click need not have focused what opened the menu. Nothing behind it sees that key.
  useEffect(() => {
    if (!m) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      closeMenu();
    };
    window.addEventListener("keydown", key, { capture: true });
    return () => window.removeEventListener("keydown", key, { capture: true });
  }, [m]);
  // Focus moves in once the menu is placed and visible: a hidden element can't take it.
  useEffect(() => {
    if (at && box.current && !box.current.contains(document.activeElement)) moveIn(box.current, "Home");
  }, [at]);
  if (!m) return null;
  return (
    <Hud>
      <DismissableLayer.Branch className="menu-catcher" onMouseDown={closeMenu} onContextMenu={(e) => (e.preventDefault(), closeMenu())}>
        {/* A scope of its own pauses the trap of a dialog the menu opened from; the menu moves focus itself. */}
        <FocusScope.FocusScope asChild onMountAutoFocus={(e) => e.preventDefault()} onUnmountAutoFocus={(e) => e.preventDefault()}>
        <div
          ref={box}
          role="menu"
          aria-label={m.label}
          className="menu"
          style={{ left: (at ?? m).x, top: (at ?? m).y, visibility: at ? "visible" : "hidden" }}
          onMouseDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            if (MOVES.has(e.key)) {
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
            ) : "head" in item ? (
              <div key={i} className="menu-head">
                {item.head}
              </div>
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
        </FocusScope.FocusScope>
      </DismissableLayer.Branch>
    </Hud>
  );
}
