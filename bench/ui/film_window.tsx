// A film of 1,000 scenes and 2,000 assets: the time until the sidebar's first frame is drawn and
// the longest frame scrolling it, the median of five passes top to bottom and back in 10 s each,
// the virtualised sidebar against every row rendered.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../ui/src/shell/main.css";
import "../../ui/src/film/film.css";
import { cache } from "../../ui/src/cache";
import { DragRoot } from "../../ui/src/film";
import { RowView, ROW_HEIGHT, Sidebar, type RowContext } from "../../ui/src/film/Sidebar";
import { sidebarRows } from "../../ui/src/film/rows";
import type { Folder } from "../../ui/src/film/texts";
import { installTokens, useUi } from "../../ui/src/ui";
import { afterDrawing, frame } from "./frames";

const FILM = "prj_bench";
const KINDS = ["character", "location", "prop", "look"];
const folder = (id: string, kind: string, code: string, more: Partial<Folder> = {}): Folder => ({ id, kind, code, title: "", parent_id: null, position: 0, image_count: 0, ...more });
const FOLDERS: Folder[] = [
  ...KINDS.map((k) => folder("k_" + k, k, k[0]!.toUpperCase() + k.slice(1) + "s")),
  ...Array.from({ length: 2_000 }, (_, i) => folder("a" + i, "asset", "Asset " + (i + 1), { parent_id: "k_" + KINDS[i % 4], image_count: i % 9 })),
  ...Array.from({ length: 1_000 }, (_, i) => folder("s" + i, "scene", "S" + String(i + 1).padStart(4, "0"), { title: "Scene " + (i + 1), position: i, image_count: i % 13 })),
];
const PASSES = 5;
const PASS_MS = 10_000;

// What the sidebar reads besides the folders, answered before it mounts.
function seed() {
  cache.set(["film_people", FILM], []);
  cache.set(["assistant_models", 0], { hasKey: true, provider: "anthropic" });
  cache.set(["project_cards"], []);
  useUi.setState({ projectId: FILM });
}

const noop = () => {};
const CTX: RowContext = {
  film: FILM, folders: FOLDERS, active: null, edit: true, renaming: null, setRenaming: noop, rowMenu: noop, toggleOpen: noop,
  videos: {}, making: new Set(), toggleSection: noop, add: noop, added: noop,
};

// The reference: the same rows in the same scroller, every one in the document.
function EveryRow() {
  const rows = sidebarRows(FOLDERS, { closed: [], open: {} }, null, null);
  return (
    <nav className="sidebar" style={{ width: 224, height: "100vh" }}>
      <div className="sidebar-rows">
        <div>
          {rows.map((r) => (
            <div key={r.key} style={{ height: ROW_HEIGHT }}>
              <RowView row={r} ctx={CTX} />
            </div>
          ))}
        </div>
      </div>
    </nav>
  );
}

window.bench = async (variant) => {
  installTokens();
  seed();
  const start = performance.now();
  flushSync(() =>
    createRoot(document.getElementById("root")!).render(
      <DragRoot>
        <div style={{ height: "100vh", display: "flex" }}>
          {variant === "every-row" ? <EveryRow /> : <Sidebar film={FILM} name="Bench" folders={FOLDERS} access={{ development: true, owner: null, role: "owner" }} videos={{}} making={new Set()} films={[]} onGoTo={noop} />}
        </div>
      </DragRoot>,
    ),
  );
  // Until the first frame is drawn, not until it starts: the rows' style and layout are done in
  // it, after its start, unless something asked for them sooner.
  await frame();
  const first = (await afterDrawing()) - start;
  for (let i = 0; i < 30; i++) await frame();
  const el = document.querySelector<HTMLElement>(".sidebar-rows")!;
  const span = el.scrollHeight - el.clientHeight;
  // Top to bottom and back, several times: one pass's longest frame swings with whatever else the
  // machine does, the passes' median much less. A frame's time is the time between frames, which
  // never goes under the display's 16.7 ms; its work is from the frame's start (before the scroll
  // event it brings) to the end of its drawing, which does.
  const longest: number[] = [];
  const busiest: number[] = [];
  let frames = 0;
  let scrolled = 0;
  for (let p = 0; p < PASSES; p++) {
    const down = p % 2 === 0;
    const t0 = await frame();
    let last = t0;
    let worst = 0;
    let most = 0;
    for (;;) {
      const now = await frame();
      frames += 1;
      worst = Math.max(worst, now - last);
      last = now;
      const t = Math.min(1, (now - t0) / PASS_MS);
      el.scrollTop = (down ? t : 1 - t) * span;
      most = Math.max(most, (await afterDrawing()) - now);
      if (t >= 1) break;
    }
    scrolled += last - t0;
    longest.push(worst);
    busiest.push(most);
  }
  const median = (xs: number[]) => +[...xs].sort((a, b) => a - b)[PASSES >> 1]!.toFixed(1);
  const worst = (xs: number[]) => +Math.max(...xs).toFixed(1);
  return {
    "first sidebar frame ms": Math.round(first),
    "longest frame ms (median of passes)": median(longest),
    "longest frame ms (worst pass)": worst(longest),
    "longest frame's work ms (median of passes)": median(busiest),
    "longest frame's work ms (worst pass)": worst(busiest),
    "frames per second": +(frames / (scrolled / 1000)).toFixed(1),
    "rows in the document": document.querySelectorAll(".row, .section-head").length,
  };
};
