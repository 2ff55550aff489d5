import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { keyLabel } from "../shortcuts/keys";
import { TIMINGS } from "../ui";
import { Hud } from "./hud";

const GAP = 6;
const MARGIN = 8;

/** A tip ending in a short shortcut in parentheses shows the shortcut apart. */
export function splitTip(tip: string): { text: string; keys: string | null } {
  const m = /^(.*\S)\s*\(([^()]{1,8})\)$/.exec(tip);
  return m ? { text: m[1]!, keys: m[2]! } : { text: tip, keys: null };
}

interface Shown {
  el: Element;
  tip: string;
}

/** Takes over "title" on hover or keyboard focus and shows it above the element, its keys written as the platform writes them. */
export function Tooltips() {
  const [shown, setShown] = useState<Shown | null>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let owner: Shown | null = null;
    let shownNow = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let closedAt = -Infinity;
    const hide = () => {
      clearTimeout(timer);
      if (!owner) return;
      if (!owner.el.hasAttribute("title")) owner.el.setAttribute("title", owner.tip);
      if (shownNow) closedAt = performance.now();
      owner = null;
      shownNow = false;
      setShown(null);
    };
    const take = (target: EventTarget | null) => {
      const el = target instanceof Element ? target.closest("[title]") : null;
      if (!el || el === owner?.el) return;
      const tip = el.getAttribute("title") ?? "";
      hide();
      if (!tip) return;
      el.removeAttribute("title");
      owner = { el, tip };
      const wait = performance.now() - closedAt < TIMINGS["tooltip-skip"] ? 0 : TIMINGS["tooltip-delay"];
      timer = setTimeout(() => {
        shownNow = true;
        setShown({ el, tip });
      }, wait);
    };
    const leave = (e: Event) => {
      if (!owner) return;
      const to = (e as MouseEvent).relatedTarget;
      if (to instanceof Node && owner.el.contains(to)) return;
      hide();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && hide();
    const opts = { capture: true } as const;
    const over = (e: Event) => take(e.target);
    // A click focuses what it pressed: only focus from the keyboard shows a tip, or a tip would
    // come back for a control the click has just moved or removed.
    const focused = (e: Event) => e.target instanceof Element && e.target.matches(":focus-visible") && take(e.target);
    const listeners: [string, (e: never) => void][] = [
      ["pointerover", over],
      ["pointerout", leave],
      ["focusin", focused],
      ["focusout", hide],
      ["pointerdown", hide],
      ["keydown", key],
      ["scroll", hide],
    ];
    for (const [name, fn] of listeners) document.addEventListener(name, fn as EventListener, opts);
    window.addEventListener("blur", hide);
    return () => {
      hide();
      for (const [name, fn] of listeners) document.removeEventListener(name, fn as EventListener, opts);
      window.removeEventListener("blur", hide);
    };
  }, []);
  useLayoutEffect(() => {
    if (!shown) return setAt(null);
    // The tip follows its control while it shows: a control in a popover or a panel that is still
    // being placed or sliding in would otherwise leave its tip where it first was.
    let frame = 0;
    const place = () => {
      const r = shown.el.getBoundingClientRect();
      // A control gone from the page, or not laid out, has no place to show a tip at.
      if (!shown.el.isConnected || (r.width === 0 && r.height === 0)) return setShown(null);
      if (box.current) {
        const b = box.current.getBoundingClientRect();
        const left = Math.max(MARGIN, Math.min(r.left + r.width / 2 - b.width / 2, window.innerWidth - b.width - MARGIN));
        // Above the control; below it when there is no room above, never over it or its neighbours.
        const above = r.top - GAP - b.height;
        const top = above >= MARGIN ? above : Math.min(r.bottom + GAP, window.innerHeight - b.height - MARGIN);
        setAt((old) => (old && old.left === left && old.top === top ? old : { left, top }));
      }
      frame = requestAnimationFrame(place);
    };
    place();
    return () => cancelAnimationFrame(frame);
  }, [shown]);
  if (!shown) return null;
  const { text, keys } = splitTip(shown.tip);
  return (
    <Hud>
      <div ref={box} role="tooltip" className="tooltip" style={{ left: at?.left ?? 0, top: at?.top ?? 0, visibility: at ? "visible" : "hidden" }}>
        {keyLabel(text)}
        {keys && <kbd>{keyLabel(keys)}</kbd>}
      </div>
    </Hud>
  );
}
