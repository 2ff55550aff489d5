import { useEffect, useRef } from "react";
import { keyLabel } from "./keys";
import { SHEET, WORK, find } from "./table";

/** The shortcuts sheet over the canvas: Escape, ⌘/ again (caught first) or a press outside closes it. Keys are written as the platform writes them. */
export function ShortcutSheet({ onClose }: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Nothing behind the sheet takes focus while it shows.
      if (e.key === "Tab") return e.preventDefault();
      if (e.key !== "Escape" && find(WORK, e)?.id !== "shortcuts") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      onClose();
    };
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onDown, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onDown, true);
    };
  }, [onClose]);
  return (
    <div
      ref={box}
      role="dialog"
      aria-label="Shortcuts"
      style={{
        position: "fixed",
        left: "50%",
        top: "50%",
        transform: "translate(-50%, -50%)",
        width: 720,
        boxSizing: "border-box",
        maxHeight: "80vh",
        overflow: "auto",
        display: "grid",
        gridTemplateColumns: "repeat(3, 1fr)",
        gap: 24,
        padding: 24,
        background: "var(--color-ink-900)",
        border: "1px solid var(--color-line)",
        borderRadius: "var(--radius-menu)",
        color: "var(--color-ink-200)",
      }}
    >
      {SHEET.map(({ group, rows }) => (
        <section key={group}>
          <h2 style={{ textTransform: "uppercase", fontSize: 11, color: "var(--color-ink-600)" }}>{group}</h2>
          {rows.map((r) => (
            <div key={r.ids.join()} data-row={r.ids.join(" ")} style={{ display: "flex", justifyContent: "space-between", gap: 12 }}>
              <span>{r.label}</span>
              <kbd>{keyLabel(r.keys)}</kbd>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}
