import { useLayoutEffect, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { FilmCard } from "./Card";
import type { Card } from "./texts";

export const MIN_COLUMN = 300;
export const GAP = 20;
// The card's foot under its cover: name and meta line (their heights are main.css's).
const FOOT = 64;

/** Columns of at least 300 px filling the width, and each row's height for that width. */
export function gridLayout(width: number): { columns: number; row: number } {
  const columns = Math.max(1, Math.floor((width + GAP) / (MIN_COLUMN + GAP)));
  const column = (width - GAP * (columns - 1)) / columns;
  // Unrounded: a rounded row would add up to half a pixel to every gap.
  return { columns, row: (column * 9) / 16 + FOOT + GAP };
}

/** The films as cards, only the rows in view (and two beyond) in the document. */
export function FilmGrid({ cards }: { cards: Card[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    // The rows are as wide as the scroller's content box: its padding is no column's.
    const measure = () => {
      const style = getComputedStyle(el);
      setWidth(el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0));
    };
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : undefined;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);
  const { columns, row } = gridLayout(width || MIN_COLUMN);
  const rows = Math.ceil(cards.length / columns);
  const v = useVirtualizer({ count: rows, getScrollElement: () => scroller.current, estimateSize: () => row, overscan: 2 });
  useLayoutEffect(() => v.measure(), [row, v]);
  return (
    <div ref={scroller} className="grid-scroller" data-columns={columns}>
      <div style={{ height: v.getTotalSize(), position: "relative" }}>
        {v.getVirtualItems().map((r) => (
          <div
            key={r.key}
            className="grid-row"
            style={{
              position: "absolute",
              top: 0,
              left: 0,
              right: 0,
              height: row - GAP,
              transform: `translateY(${r.start}px)`,
              display: "grid",
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
              gap: GAP,
            }}
          >
            {cards.slice(r.index * columns, (r.index + 1) * columns).map((c) => (
              <FilmCard key={c.id} card={c} />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
