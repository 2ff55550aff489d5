// 30 people in a film moving their cursors 20 times a second for 10 s over the film's tab bar
// and a canvas: the presence store, where the faces select the film's people and the canvas its
// cursors, against people and cursors in one React state at the window's root. Main-thread
// time comes from run.mjs; the page counts the tab bar's renders.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../ui/src/shell/main.css";
import "../../ui/src/film/film.css";
import { resetBackend } from "../../ui/src/commands/backend";
import { DragRoot } from "../../ui/src/film";
import { TabBar } from "../../ui/src/film/TabBar";
import type { Folder } from "../../ui/src/film/texts";
import { CursorLayer, takeCursors, takePeople, type Cursor, type HerePerson } from "../../ui/src/people";
import { takeAccount } from "../../ui/src/shell/account";
import { installTokens, useUi } from "../../ui/src/ui";

const FILM = "prj_bench";
const PEOPLE = 30;
const RATE = 20;
const SECONDS = 10;
const PLACE = "s0";
const FOLDERS: Folder[] = Array.from({ length: 12 }, (_, i) => ({ id: "s" + i, kind: "scene", code: "S" + String(i + 1).padStart(2, "0"), title: "Scene " + (i + 1), parent_id: null, position: i, image_count: 0 }));
const HERE: HerePerson[] = Array.from({ length: PEOPLE }, (_, i) => ({
  user_id: "usr_" + i, name: "Person " + i, photo_url: null, colour: i % 6, tab: { id: "s" + (i % 12), media: "images", canvas: true, label: "S" + i }, place: PLACE,
}));
const at = (i: number, n: number) => ({ mac: "mac_" + i, user_id: "usr_" + i, name: "Person " + i, colour: i % 6, place: PLACE, x: 100 + ((n * 7 + i * 31) % 900), y: 80 + ((n * 5 + i * 17) % 500), sel: [] });

let renders = 0;

// What the tab bar reads, answered at once.
const ANSWERS: Record<string, unknown> = { project_access: { development: true, owner: null, role: "owner" }, list_assets: [], notifications: [] };

function seed() {
  resetBackend({ invoke: async (c) => ANSWERS[c] ?? null, invokeBytes: async () => null, listen: async () => () => {} });
  takeAccount({ phase: "signed_in", online: true, refused: null, user: { name: "Ada Park", email: "ada@example.com", photo: null, initial: "A" } });
  useUi.getState().open(FILM);
  useUi.getState().syncTabs(FILM, FOLDERS.map((f) => f.id));
  for (const f of FOLDERS.slice(0, 6)) useUi.getState().openScene(f.id, true);
  takePeople(FILM, HERE);
}

// Counts the tab bar's renders from above it (a production build has no profiler).
function Bar() {
  renders += 1;
  return <TabBar film={FILM} name="Bench" folders={FOLDERS} />;
}

function Window({ cursors }: { cursors: React.ReactNode }) {
  return (
    <DragRoot>
      <main className="film" data-screen="film" style={{ height: "100vh" }}>
        <section className="film-middle">
          <Bar />
          <div className="tab-view" data-shown="canvas">
            <div className="view-slot canvas-slot">{cursors}</div>
          </div>
        </section>
      </main>
    </DragRoot>
  );
}

// The reference: the people and every cursor in one state at the root, handed down.
let feed: ((i: number, n: number) => void) | null = null;
function RootState() {
  const [state, setState] = useState<{ people: HerePerson[]; cursors: Record<string, Omit<Cursor, "at">> }>({ people: HERE, cursors: {} });
  useEffect(() => {
    feed = (i, n) => setState((s) => ({ ...s, cursors: { ...s.cursors, ["mac_" + i]: at(i, n) } }));
  }, []);
  return (
    <Window
      cursors={
        <div className="cursor-layer">
          {Object.values(state.cursors).map((c) => (
            <div key={c.mac} className="live-cursor" style={{ transform: `translate(${c.x}px, ${c.y}px)` }}>
              <span className="live-cursor-name">{c.name}</span>
            </div>
          ))}
        </div>
      }
    />
  );
}

window.bench = async (variant) => {
  installTokens();
  seed();
  const root = createRoot(document.getElementById("root")!);
  flushSync(() => root.render(variant === "store" ? <Window cursors={<CursorLayer film={FILM} place={PLACE} />} /> : <RootState />));
  await new Promise((r) => setTimeout(r, 200));
  renders = 0;
  const send = variant === "store" ? (i: number, n: number) => takeCursors(FILM, [at(i, n)]) : (i: number, n: number) => feed!(i, n);
  const started = performance.now();
  let updates = 0;
  let handling = 0;
  // Each person's update arrives as an event of its own, spread over the 50 ms.
  await new Promise<void>((done) => {
    const ticks = RATE * SECONDS;
    let n = 0;
    const tick = () => {
      for (let i = 0; i < PEOPLE; i++) {
        setTimeout(() => {
          const t = performance.now();
          send(i, n);
          handling += performance.now() - t;
          updates += 1;
        }, (i * 1000) / RATE / PEOPLE);
      }
      n += 1;
      if (n < ticks) setTimeout(tick, 1000 / RATE);
      else setTimeout(done, 100);
    };
    tick();
  });
  return {
    "cursor updates": updates,
    "tab-bar renders": renders,
    "cursors shown": document.querySelectorAll(".live-cursor").length,
    "faces shown": document.querySelectorAll(".here-face").length,
    "wall ms": Math.round(performance.now() - started),
    "update handling ms": Math.round(handling),
  };
};
