// The canvas view in the film window against the mock: camera, selection and keys, menus and the
// tool bar, the Inbox, notes, shots and the player, the film canvas, refusals and viewers.
import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

const invoke = (page, command, args) => page.evaluate(([c, a]) => window.__mock.core.invoke(c, a), [command, args]);
const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const VIEW = "[data-slot=canvas]:not([hidden]) .canvas-view";

async function openFilm(page, url) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
}

/** The first scene's canvas, with `nodes` placed in it first (and pictures liked for the Inbox). */
async function sceneCanvas(page, url, { nodes = [], notes = [], liked = 0, role } = {}) {
  if (role) {
    await page.goto(url);
    await page.waitForFunction(() => !!window.__mock);
    await page.evaluate((r) => window.__mock.setRole(r), role);
  }
  await openFilm(page, url);
  const scenes = await invoke(page, "list_scenes", { projectId: HARBOUR });
  const scene = scenes.find((s) => s.kind === "scene");
  const pictures = await page.evaluate((f) => window.__mock.core.runs.filter((r) => r.project_id === f).flatMap((r) => r.images).map((i) => i.id), HARBOUR);
  const doc = await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scene.id });
  const ops = [
    ...nodes.map((n, i) => ({ op: "create", node: { parent_id: null, image_id: null, w: 208, h: 117, z: i + 1, name: null, folded: false, data: {}, ...n, image_id: n.kind === "card" || !n.kind ? (n.image_id ?? pictures[n.picture ?? i]) : null, kind: n.kind ?? "card" } })),
    ...notes.map((n) => ({ op: "note_create", note: { image_id: null, node_id: null, author: "Ada Park", created_at: new Date().toISOString(), ...n } })),
  ];
  if (ops.length) await invoke(page, "canvas_apply", { projectId: HARBOUR, canvasId: doc.id, ops, opId: null, base: null });
  for (let i = 0; i < liked; i++) {
    await page.evaluate(([f, id, s]) => {
      const img = window.__mock.core.runs.filter((r) => r.project_id === f).flatMap((r) => r.images).find((x) => x.id === id);
      img.scene_id = s;
    }, [HARBOUR, pictures[10 + i], scene.id]);
    await invoke(page, "set_liked", { projectId: HARBOUR, imageId: pictures[10 + i], liked: true });
  }
  await page.click(`.sidebar-rows .row[data-id="${scene.id}"]`).catch(() => {});
  await page.click('[role=radio][aria-label="Canvas · ⌘E"]');
  await until(page, (v) => document.querySelector(v)?.dataset.loaded === "yes", VIEW);
  return { scene, canvasId: doc.id, pictures };
}

const zoom = (page) => page.$eval(VIEW, (v) => Number(v.dataset.zoom));
const box = (page, id) => page.$eval(`${VIEW} [data-id="${id}"]`, (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
const nodesOf = (page, scene) => invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scene.id }).then((d) => Object.fromEntries(d.nodes.map((n) => [n.id, n])));

export async function theCanvasShowsGroupsCardsAndNotesAndZoomsByItsSteps({ page, url }) {
  const { scene } = await sceneCanvas(page, url, {
    nodes: [
      { id: "g1", kind: "group", x: 40, y: 40, w: 480, h: 200, name: "Harbour lights" },
      { id: "c1", x: 16, y: 40, parent_id: "g1", picture: 0 },
      { id: "c2", x: 236, y: 40, parent_id: "g1", picture: 1 },
      { id: "c3", x: 600, y: 60, picture: 2 },
      { id: "c4", x: 600, y: 200, picture: 3 },
    ],
    notes: [{ id: "note_a", x: 560, y: 40, text: "Warmer light here?" }],
  });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-item`).length === 5 && document.querySelector(`${v} .note-pin`) !== null, VIEW);
  equal(await page.$eval(`${VIEW} [data-id=g1] .group-name`, (e) => e.textContent), "Harbour lights");
  await shot(page, "canvas-scene");

  // ⌘= steps in around the centre; at 80 it does nothing, ⌘- at 0.1 does nothing.
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  equal(await zoom(page), 1);
  await page.keyboard.press("Control+Equal");
  await becomes(() => zoom(page), 2);
  for (let i = 0; i < 8; i++) await page.keyboard.press("Control+Equal");
  await becomes(() => zoom(page), 80);
  const at80 = await page.$eval(VIEW, (v) => v.querySelector(".canvas-world").style.transform);
  await page.keyboard.press("Control+Equal");
  equal(await page.$eval(VIEW, (v) => v.querySelector(".canvas-world").style.transform), at80);
  for (let i = 0; i < 12; i++) await page.keyboard.press("Control+Minus");
  await becomes(() => zoom(page), 0.1);
  await page.keyboard.press("Control+Minus");
  equal(await zoom(page), 0.1);
  // ⇧1 fits everything, also typed on a Russian layout (the key's code is the digit's).
  await page.evaluate((v) => document.querySelector(v).dispatchEvent(new KeyboardEvent("keydown", { key: "!", code: "Digit1", shiftKey: true, bubbles: true })), VIEW);
  await becomes(async () => (await zoom(page)) > 0.1, true, "fitted");
  const fitted = await zoom(page);
  await page.keyboard.press("Shift+Digit0");
  await becomes(() => zoom(page), 1);
  await page.evaluate((v) => document.querySelector(v).dispatchEvent(new KeyboardEvent("keydown", { key: "\"", code: "Digit1", shiftKey: true, bubbles: true })), VIEW);
  await becomes(() => zoom(page), fitted);
  // The camera is saved with the canvas.
  await becomes(async () => (await calls(page, "canvas_set_state")).some((c) => c.state.view?.zoom === fitted), true, "view saved");
  void scene;
}

export async function aCardDraggedCommitsOnceAtItsRoundedPlaceAndUndoMovesItBack({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }, { id: "c2", x: 400, y: 100, picture: 1 }] });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 2, VIEW);
  const b = await box(page, "c1");
  await page.evaluate(() => (window.__mock.core.calls.length = 0));
  await page.mouse.move(b.x + 50, b.y + 50);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(b.x + 50 + i * 10.3, b.y + 50 + i * 5.1);
  await page.mouse.up();
  await becomes(async () => (await nodesOf(page, scene)).c1?.x, 203);
  equal((await nodesOf(page, scene)).c1.y, 151);
  equal((await calls(page, "canvas_apply")).length, 1);
  // ⌘Z sends it back.
  await page.keyboard.press("Control+z");
  await becomes(async () => [(await nodesOf(page, scene)).c1.x, (await nodesOf(page, scene)).c1.y], [100, 100]);
}

export async function aSpaceTapOpensThePictureAndHoldingItPans({ page, url }) {
  await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW);
  const b = await box(page, "c1");
  await page.mouse.click(b.x + 20, b.y + 20);
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`)?.dataset.selected === "true", VIEW);
  // Held, a drag pans the board and opens nothing.
  const before = await page.$eval(VIEW, (v) => v.querySelector(".canvas-world").style.transform);
  await page.keyboard.down("Space");
  await page.mouse.move(600, 500);
  await page.mouse.down();
  await page.mouse.move(500, 450, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.up("Space");
  equal((await page.$eval(VIEW, (v) => v.querySelector(".canvas-world").style.transform)) !== before, true, "panned");
  equal(await page.$("[data-viewer][role=dialog], .viewer[role=dialog]"), null);
  // A tap opens the selected picture.
  await page.keyboard.press("Space");
  await until(page, () => document.querySelector("[data-viewer]") !== null);
}
