// 10,000 film cards scrolled top to bottom in 10 s: the virtualised grid against the same
// cards rendered whole in the same auto-fill grid.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../ui/src/shell/main.css";
import { FilmCard } from "../../ui/src/home/Card";
import { FilmGrid, GAP, MIN_COLUMN } from "../../ui/src/home/Grid";
import type { Card } from "../../ui/src/home/texts";
import { installTokens } from "../../ui/src/ui";
import { frame } from "./frames";

const CARDS: Card[] = Array.from({ length: 10_000 }, (_, i) => ({
  id: "prj_" + i,
  name: "Film " + (i + 1),
  cover: [],
  scene_count: 1 + (i % 40),
  last_activity: "2026-12-01 10:00:00",
  making: false,
  ...(i % 7 === 0 ? { owner: { name: "Ben Ortiz", email: "ben@example.com", photo_url: null }, role: "editor" } : {}),
}));

function Whole() {
  return (
    <div className="grid-scroller" style={{ height: "100vh", boxSizing: "border-box" }}>
      <div style={{ display: "grid", gridTemplateColumns: `repeat(auto-fill, minmax(${MIN_COLUMN}px, 1fr))`, gap: GAP }}>
        {CARDS.map((c) => (
          <FilmCard key={c.id} card={c} />
        ))}
      </div>
    </div>
  );
}

window.bench = async (variant) => {
  installTokens();
  const mountStart = performance.now();
  flushSync(() =>
    createRoot(document.getElementById("root")!).render(
      variant === "whole" ? (
        <Whole />
      ) : (
        <div style={{ height: "100vh", display: "flex", flexDirection: "column" }}>
          <FilmGrid cards={CARDS} />
        </div>
      ),
    ),
  );
  await frame();
  const mount = performance.now() - mountStart;
  await frame();
  const el = document.querySelector<HTMLElement>(".grid-scroller")!;
  const span = el.scrollHeight - el.clientHeight;
  const start = await frame();
  let last = start;
  let frames = 0;
  let longest = 0;
  for (;;) {
    const now = await frame();
    frames += 1;
    longest = Math.max(longest, now - last);
    last = now;
    const t = (now - start) / 10_000;
    el.scrollTop = Math.min(1, t) * span;
    if (t >= 1) break;
  }
  return {
    "frames per second": +(frames / ((last - start) / 1000)).toFixed(1),
    "longest frame ms": +longest.toFixed(1),
    "first render ms": Math.round(mount),
    "cards in the document": document.querySelectorAll(".card").length,
  };
};
