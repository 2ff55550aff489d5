// Dragging 200 selected cards across a canvas of 5,000, seven times there and back: the median of
// the drags' longest frames and the "canvas_apply" calls, the view that commits once on the drop
// against the same view committing on every move.
import { createRoot } from "react-dom/client";
import "../../ui/src/shell/main.css";
import { resetBackend } from "../../ui/src/commands/backend";
import { canvasStore, CanvasView, type CanvasNode } from "../../ui/src/canvas";
import { installTokens } from "../../ui/src/ui";
import { afterDrawing, frame } from "./frames";

const FILM = "prj_bench";
const SCENE = "scn_bench";
const CARDS = 5_000;
const SELECTED = 200;
const MOVES = 90;
const DRAGS = 7;

const cols = 100;
const NODES: CanvasNode[] = Array.from({ length: CARDS }, (_, i) => ({
  id: "n" + i, kind: "card", parent_id: null, image_id: "img" + (i % 50), x: (i % cols) * 220, y: Math.floor(i / cols) * 129, w: 208, h: 117,
  z: i, name: null, folded: false, data: {},
}));
const IMAGES = Array.from({ length: 50 }, (_, i) => ({ id: "img" + i, path: `/pic/${i}/256`, thumb_path: `/pic/${i}/256`, w: 256, h: 144, liked: true, liked_at: null, scene_id: SCENE }));

/** The core's side: the canvas once, every batch counted and answered at once. */
function backend() {
  let applies = 0;
  let revision = 1;
  return {
    applies: () => applies,
    invoke: async (command: string): Promise<unknown> => {
      switch (command) {
        case "canvas_get":
          return { id: "cnv_bench", project_id: FILM, scene_id: SCENE, revision, state: { view: { x: 0, y: 0, zoom: 0.5 } }, nodes: NODES, notes: [], inbox: [], images: IMAGES, scenes: null };
        case "canvas_apply":
          applies += 1;
          return ++revision;
        case "project_access":
          return { role: "owner" };
        case "list_scenes":
          return [{ id: SCENE, kind: "scene", parent_id: null, code: "S01", title: "Bench" }];
        default:
          return null;
      }
    },
    invokeBytes: async () => null,
    listen: async () => () => {},
  };
}

window.bench = async (variant) => {
  installTokens();
  const b = backend();
  resetBackend(b);
  const root = document.getElementById("root")!;
  createRoot(root).render(<CanvasView film={FILM} scene={SCENE} commitEveryMove={variant === "every-move"} />);
  const store = canvasStore(FILM, SCENE);
  while (!store.state.loaded || !document.querySelector(".canvas-view")) await frame();
  for (let i = 0; i < 30; i++) await frame();
  // The first 200 cards of the first rows, selected; the drag starts on one of them.
  store.select(NODES.slice(0, SELECTED).map((n) => n.id));
  await frame();
  const view = document.querySelector<HTMLElement>(".canvas-view")!;
  const r = view.getBoundingClientRect();
  const at = (x: number, y: number) => ({ clientX: r.left + x, clientY: r.top + y, pointerId: 1, button: 0, buttons: 1, bubbles: true, isPrimary: true });
  // Drags there and back, each from where the last one left the card under the pointer; a single
  // drag's longest frame swings with whatever else the machine does, their median much less. A
  // frame's time is the time between frames, never under the display's 16.7 ms; its work runs from
  // the frame's start to the end of the drawing of the move it brought, which can be less.
  const longest: number[] = [];
  const busiest: number[] = [];
  let sx = 60;
  let sy = 30;
  for (let d = 0; d < DRAGS; d++) {
    const dir = d % 2 ? -1 : 1;
    view.dispatchEvent(new PointerEvent("pointerdown", at(sx, sy)));
    let last = await frame();
    let worst = 0;
    let most = 0;
    const step = (now: number) => {
      worst = Math.max(worst, now - last);
      last = now;
    };
    for (let i = 1; i <= MOVES; i++) {
      view.dispatchEvent(new PointerEvent("pointermove", at(sx + dir * i * 6, sy + dir * i * 3)));
      most = Math.max(most, (await afterDrawing()) - last);
      step(await frame());
    }
    sx += dir * MOVES * 6;
    sy += dir * MOVES * 3;
    view.dispatchEvent(new PointerEvent("pointerup", at(sx, sy)));
    for (let i = 0; i < 5; i++) step(await frame());
    longest.push(worst);
    busiest.push(most);
    await store.idle();
    for (let i = 0; i < 10; i++) await frame();
  }
  await store.idle();
  const moved = store.state.doc.nodes.n0!;
  const median = (xs: number[]) => +[...xs].sort((a, b) => a - b)[DRAGS >> 1]!.toFixed(1);
  const worst = (xs: number[]) => +Math.max(...xs).toFixed(1);
  return {
    "longest frame ms (median of drags)": median(longest),
    "longest frame ms (worst drag)": worst(longest),
    "longest frame's work ms (median of drags)": median(busiest),
    "longest frame's work ms (worst drag)": worst(busiest),
    "canvas_apply calls per drag": b.applies() / DRAGS,
    "first card moved by": moved.x - NODES[0]!.x,
  };
};
