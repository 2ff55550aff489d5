// The canvas view in the film window against the mock: camera, selection and keys, menus and the
// tool bar, the Inbox, notes, shots and the player, the film canvas, refusals and viewers.
import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

const invoke = (page, command, args) => page.evaluate(([c, a]) => window.__mock.core.invoke(c, a), [command, args]);
const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const VIEW = "[data-slot=canvas]:not([hidden]) .canvas-view";

async function openFilm(page, url, role) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  if (role) {
    await page.waitForFunction(() => !!window.__mock);
    await page.evaluate(([r, f]) => window.__mock.setRole(r, f), [role, HARBOUR]);
  }
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
}

/** The first scene's canvas, with `nodes` placed in it first (and pictures liked for the Inbox). */
async function sceneCanvas(page, url, { nodes = [], notes = [], liked = 0, role } = {}) {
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
    }, [HARBOUR, pictures[pictures.length - 1 - i], scene.id]);
    await invoke(page, "set_liked", { projectId: HARBOUR, imageId: pictures[pictures.length - 1 - i], liked: true });
  }
  // The canvas's store asks the role when it is made.
  if (role) await page.evaluate(([r, f]) => window.__mock.setRole(r, f), [role, HARBOUR]);
  await page.click(`.sidebar-rows .row[data-id="${scene.id}"]`).catch(() => {});
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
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
  // The renderer redrew only the band the card crossed: nothing left where it was, the card where it is.
  const onlyOld = { x: b.x + 20, y: b.y + 20 };
  const onlyNew = { x: b.x + 280, y: b.y + 150 };
  const empty = { x: b.x - 40, y: b.y + 400 };
  await becomes(() => Promise.all([drawnAt(page, onlyOld, empty), drawnAt(page, onlyNew, empty)]), [false, true]);
  // ⌘Z sends it back.
  await page.keyboard.press("Control+z");
  await becomes(async () => [(await nodesOf(page, scene)).c1.x, (await nodesOf(page, scene)).c1.y], [100, 100]);
  await becomes(() => Promise.all([drawnAt(page, onlyOld, empty), drawnAt(page, onlyNew, empty)]), [true, false]);
}

/** Whether the renderer's canvas at the page point differs from its empty board at `empty`; null
 * until the renderer, which starts on its own after the view, has its canvas. */
const drawnAt = (page, p, empty) =>
  page.evaluate(([v, points]) => {
    const c = document.querySelector(`${v} .canvas-gl canvas`);
    if (!c) return null;
    const gl = c.getContext("webgl2") ?? c.getContext("webgl");
    const r = c.getBoundingClientRect();
    const k = c.width / r.width;
    const [a, b] = points.map((q) => {
      const px = new Uint8Array(4);
      gl.readPixels(Math.floor((q.x - r.x) * k), Math.floor(c.height - (q.y - r.y + 1) * k), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return [...px];
    });
    return a.some((x, i) => Math.abs(x - b[i]) > 8);
  }, [VIEW, [p, empty]]);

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

const cards3 = [{ id: "c1", x: 100, y: 100 }, { id: "c2", x: 400, y: 160, picture: 1 }, { id: "c3", x: 700, y: 130, picture: 2 }];

export async function theToolBarAlignsTheSelectionAndMenusOfferTheirItems({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { nodes: cards3 });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 3, VIEW);
  for (const id of ["c1", "c2", "c3"]) {
    const b = await box(page, id);
    await page.mouse.click(b.x + 30, b.y + 30);
    await page.keyboard.down("Shift");
  }
  await page.keyboard.up("Shift");
  await until(page, () => document.querySelector(".canvas-toolbar") !== null);
  equal(await page.$$eval(".canvas-toolbar button", (l) => l.map((b) => b.getAttribute("aria-label"))), [
    "Align left", "Align centre", "Align right", "Align top", "Align middle", "Align bottom", "Distribute across", "Distribute down", "Tidy up",
  ]);
  await shot(page, "canvas-toolbar");
  await page.click('.canvas-toolbar [aria-label="Align top"]');
  await becomes(async () => Object.values(await nodesOf(page, scene)).map((n) => n.y), [100, 100, 100]);
  // A card's menu, a board's menu.
  const b = await box(page, "c2");
  await page.mouse.click(b.x + 30, b.y + 30, { button: "right" });
  await until(page, () => document.querySelector("[role=menu]") !== null);
  const labels = await page.$$eval("[role=menu] button .menu-label", (l) => l.map((x) => x.textContent));
  equal(labels.slice(0, 5), ["Open", "Reference", "Ask assistant", "Make video", "Note"]);
  equal(labels.includes("Save 3 images…") && labels.includes("Remove from canvas") && labels.includes("Unlike…"), true, labels.join(", "));
  await shot(page, "canvas-menu");
  await page.keyboard.press("Escape");
  await page.mouse.click(1100, 650, { button: "right" });
  await until(page, () => [...document.querySelectorAll("[role=menu] .menu-label")].some((x) => x.textContent === "New group"));
  equal(await page.$$eval("[role=menu] button .menu-label", (l) => l.map((x) => x.textContent)), ["New group", "Paste", "Inbox", "Shots", "Hide notes", "Show done notes", "Hide pixel grid"]);
  await page.click("[role=menu] button:has-text('New group')");
  await until(page, () => document.querySelector(".canvas-group .rename-field") !== null);
  await page.fill(".canvas-group .rename-field", "Wide shots");
  await page.keyboard.press("Enter");
  await becomes(async () => Object.values(await nodesOf(page, scene)).filter((n) => n.kind === "group").map((n) => [n.name, n.w, n.h]), [["Wide shots", 400, 240]]);
}

export async function theInboxCardIsDraggedOntoTheBoardAndUnlikingAsksFirst({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { liked: 2 });
  await until(page, () => document.querySelector(".canvas-capsules")?.textContent.includes("Inbox 2"));
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  await page.keyboard.press("Shift+KeyI");
  await until(page, () => document.querySelectorAll(".canvas-drawer[data-drawer=inbox] .inbox-picture").length === 2);
  equal(await page.$eval(".canvas-drawer", (d) => d.getAttribute("aria-label")), "Canvas · Inbox");
  await shot(page, "canvas-inbox");
  const pic = await page.$eval(".inbox-picture", (e) => { const r = e.getBoundingClientRect(); return { x: r.x + 20, y: r.y + 20 }; });
  // Let go over the drawer itself: nothing is placed.
  const applied = (await calls(page, "canvas_apply")).length;
  await page.mouse.move(pic.x, pic.y);
  await page.mouse.down();
  await page.mouse.move(pic.x + 40, pic.y + 160, { steps: 8 });
  await page.mouse.up();
  await page.waitForTimeout(300);
  equal((await calls(page, "canvas_apply")).length, applied);
  await page.mouse.move(pic.x, pic.y);
  await page.mouse.down();
  await page.mouse.move(700, 400, { steps: 8 });
  await page.mouse.up();
  await becomes(async () => Object.values(await nodesOf(page, scene)).filter((n) => n.kind === "card").length, 1);
  await until(page, () => document.querySelectorAll(".inbox-picture").length === 1);
  // Unliking the other asks first.
  await page.click(".inbox-picture", { button: "right" });
  await page.click("[role=menu] button:has-text('Unlike…')");
  await until(page, () => document.querySelector("[role=alertdialog]")?.textContent.includes("Unlike this image?"));
  equal((await page.$eval("[role=alertdialog]", (d) => d.textContent)).includes("They leave the Inbox. Generate still has them."), true);
  await page.click("[role=alertdialog] button:has-text('Unlike')");
  await until(page, () => document.querySelectorAll(".inbox-picture").length === 0);
  equal((await calls(page, "set_liked")).at(-1).liked, false);
}

export async function aNoteWithAMentionAndAReplyIsStoredWithItsToken({ page, url }) {
  await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  await page.keyboard.press("n");
  await until(page, () => document.querySelector('textarea[aria-label="New note"]') !== null);
  await page.keyboard.type("Ask @Be");
  await until(page, () => document.querySelector(".mention-suggestions li") !== null);
  await page.keyboard.press("Enter");
  await page.keyboard.type("about the light");
  await page.keyboard.press("Enter");
  await becomes(async () => (await calls(page, "canvas_apply")).flatMap((c) => c.ops).filter((o) => o.op === "note_create").map((o) => o.note.text), ["Ask @[Ben Ortiz](u:usr_ben) about the light"]);
  await until(page, () => document.querySelector(".note-pin[data-note]") !== null);
  await page.click(".note-pin[data-note]");
  await until(page, () => document.querySelector(".note-thread .note-text")?.textContent === "Ask @Ben Ortiz about the light");
  await page.fill('textarea[aria-label="Reply"]', "On it");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".note-reply p")?.textContent === "On it");
  equal((await calls(page, "note_reply")).map((c) => c.text), ["On it"]);
  await shot(page, "canvas-note-thread");
}

// A note by the window's bottom right corner: its thread opens inside the window.
export async function aNoteByTheWindowsCornerOpensItsThreadInsideTheWindow({ page, url }) {
  await sceneCanvas(page, url);
  await page.click(VIEW, { position: { x: 300, y: 300 } });
  await page.keyboard.press("n");
  await until(page, () => document.querySelector('textarea[aria-label="New note"]') !== null);
  await page.keyboard.type("Warmer light here");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".note-pin[data-note]") !== null);
  // The board panned until the pin sits 50 px from the window's corner.
  const pin = () => page.$eval(".note-pin[data-note]", (p) => { const r = p.getBoundingClientRect(); return { x: r.x, y: r.y, right: window.innerWidth - r.right, bottom: window.innerHeight - r.bottom }; });
  const before = await pin();
  await page.mouse.move(700, 400);
  await page.mouse.wheel(50 - before.right, 50 - before.bottom);
  const after = await pin();
  equal([Math.abs(after.right - 50) < 30, Math.abs(after.bottom - 50) < 30], [true, true]);
  await page.click(".note-pin[data-note]");
  await until(page, () => document.querySelector(".note-thread .note-text") !== null);
  const inside = await page.$eval(".note-thread", (t) => {
    const r = t.getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
  });
  equal(inside, true);
  // Its reply field took the focus without scrolling the board's view.
  equal(await page.$eval(VIEW, (v) => [v.scrollLeft, v.scrollTop, document.activeElement?.getAttribute("aria-label")]), [0, 0, "Reply"]);
  await shot(page, "canvas-note-by-the-corner");
}

export async function shotsPlayForTheirSecondsWithinTheLimits({ page, url }) {
  await sceneCanvas(page, url, {
    nodes: [
      { id: "strip", kind: "shots", x: 40, y: 300, w: 560, h: 140 },
      { id: "s1", kind: "shot", parent_id: "strip", x: 16, y: 30, w: 160, h: 90, name: "Dock", data: { seconds: "abc" } },
      { id: "s2", kind: "shot", parent_id: "strip", x: 188, y: 30, w: 160, h: 90, data: { seconds: "0" } },
      { id: "k1", parent_id: "s1", x: 0, y: 0, w: 160, h: 90, picture: 0 },
      { id: "k2", parent_id: "s2", x: 0, y: 0, w: 160, h: 90, picture: 1 },
    ],
  });
  await page.click(VIEW, { position: { x: 900, y: 100 } });
  await page.keyboard.press("Shift+KeyS");
  await until(page, () => document.querySelectorAll(".canvas-drawer[data-drawer=shots] .shot-row").length === 2);
  equal(await page.$$eval(".shot-title", (l) => l.map((x) => x.textContent)), ["Shot 1 · Dock", "Shot 2"]);
  equal(await page.$$eval(".shot-length", (l) => l.map((x) => x.textContent)), ["3.0 s", "0.5 s"]);
  await shot(page, "canvas-shots");
  await page.click(".canvas-drawer button:has-text('Play')");
  await until(page, () => document.querySelector(".canvas-player")?.dataset.shot === "s1");
  equal(await page.$eval(".canvas-player", (p) => Number(p.dataset.ms)), 3000);
  await shot(page, "canvas-player");
  await page.keyboard.press("ArrowRight");
  await until(page, () => document.querySelector(".canvas-player")?.dataset.shot === "s2");
  equal(await page.$eval(".canvas-player", (p) => Number(p.dataset.ms)), 500);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector(".canvas-player") === null);
}

export async function aRefusedCardGlidesBackAfterTheReload({ page, url }) {
  const { scene, canvasId } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW);
  const b = await box(page, "c1");
  await page.mouse.move(b.x + 40, b.y + 40);
  await page.mouse.down();
  await page.mouse.move(b.x + 240, b.y + 140, { steps: 6 });
  await page.mouse.up();
  await becomes(async () => (await nodesOf(page, scene)).c1.x, 300);
  await page.evaluate(([f, c]) => window.__mock.refuseCanvasChange(f, c, [{ id: "c1", x: 100, y: 100 }], "Ben moved this card first"), [HARBOUR, canvasId]);
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`)?.dataset.glide === "320", VIEW);
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`)?.dataset.glide === undefined, VIEW);
  equal(await box(page, "c1"), b);
}

export async function aViewerCannotDragACardButCanWriteANote({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }], role: "viewer" });
  await until(page, (v) => document.querySelector(v)?.dataset.viewer === "true", VIEW);
  const b = await box(page, "c1");
  await page.evaluate(() => (window.__mock.core.calls.length = 0));
  await page.mouse.move(b.x + 40, b.y + 40);
  await page.mouse.down();
  await page.mouse.move(b.x + 240, b.y + 140, { steps: 6 });
  await page.mouse.up();
  equal(await box(page, "c1"), b);
  await page.keyboard.press("Delete");
  await page.keyboard.press("n");
  await until(page, () => document.querySelector('textarea[aria-label="New note"]') !== null);
  await page.keyboard.type("Lovely");
  await page.keyboard.press("Enter");
  await becomes(async () => (await calls(page, "canvas_apply")).map((c) => c.ops.map((o) => o.op)), [["note_create"]]);
  // On the selected card the note belongs to its picture, at its place within it, and its pin shows on the card.
  const picture = (await nodesOf(page, scene)).c1.image_id;
  const stored = await becomes(async () => (await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scene.id })).notes.map((n) => [n.node_id, n.image_id, n.x, n.y]), [
    [null, picture, Math.round((196 / 208) * 10_000) / 10_000, Math.round((12 / 117) * 10_000) / 10_000],
  ]);
  void stored;
  await until(page, () => document.querySelector(".note-pin[data-note]") !== null);
  const pin = await page.$eval(".note-pin[data-note]", (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y }; });
  equal([Math.round(pin.x - b.x), Math.round(pin.y - b.y)], [196, 12]);
}

export async function anotherPersonsCursorShowsAtItsCanvasPointAndHidesWhenIdle({ page, url }) {
  await page.clock.install();
  const { scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await page.evaluate(([f, s]) => window.__mock.cursors(f, [{ mac: "m1", user_id: "usr_ben", name: "Ben Ortiz", colour: 2, place: s, x: 300, y: 200 }]), [HARBOUR, scene.id]);
  await until(page, () => document.querySelector(".cursor-layer .live-cursor") !== null);
  const view = await page.$eval(VIEW, (v) => { const r = v.getBoundingClientRect(); return { x: r.x, y: r.y }; });
  await becomes(async () => page.$eval(".live-cursor", (c) => { const r = c.getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y)]; }), [Math.round(view.x + 300), Math.round(view.y + 200)]);
  await shot(page, "canvas-cursor");
  // Five seconds without a move hide it; a move shows it again.
  await page.clock.fastForward(5_500);
  await until(page, () => document.querySelector(".live-cursor")?.style.visibility === "hidden");
  await page.evaluate(([f, s]) => window.__mock.cursors(f, [{ mac: "m1", user_id: "usr_ben", name: "Ben Ortiz", colour: 2, place: s, x: 320, y: 200 }]), [HARBOUR, scene.id]);
  await until(page, () => document.querySelector(".live-cursor")?.style.visibility === "");
}

export async function theFilmCanvasStacksSceneRowsAndItsBlockMovesPastThreePixels({ page, url }) {
  await openFilm(page, url);
  const scenes = (await invoke(page, "list_scenes", { projectId: HARBOUR })).filter((s) => s.kind === "scene");
  await page.click("[data-row=film]");
  await page.click("[role=radio][aria-label='Canvas · Ctrl+E']");
  await until(page, () => document.querySelector(".film-nothing") !== null);
  equal(await page.$eval(".film-nothing", (e) => e.textContent), scenes.length + " scenes · nothing placed yet");
  // The first scene gets seven shots and two named groups; the last a group; the two between stay empty.
  const put = async (scene, nodes) => {
    const doc = await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scene.id });
    await invoke(page, "canvas_apply", { projectId: HARBOUR, canvasId: doc.id, opId: null, base: null, ops: nodes.map((n, i) => ({ op: "create", node: { parent_id: null, image_id: null, x: 0, y: 0, w: 100, h: 100, z: i, name: null, folded: false, data: {}, ...n } })) });
  };
  await put(scenes[0], [
    { id: "st", kind: "shots" },
    ...Array.from({ length: 7 }, (_, i) => ({ id: "sh" + i, kind: "shot", parent_id: "st", x: i * 170 })),
    { id: "ga", kind: "group", name: "Boats", y: 300 },
    { id: "gb", kind: "group", name: "Faces", y: 500 },
  ]);
  await put(scenes[3], [{ id: "gz", kind: "group", name: "Dawn" }]);
  await until(page, () => document.querySelectorAll(".film-row").length === 3);
  const rows = await page.$$eval(".film-row", (l) => l.map((r) => [r.className.includes("empty") ? "empty" : r.dataset.scene, r.style.top, r.style.height]));
  equal(rows, [
    [scenes[0].id, "0px", 44 + 2 * 110 + 12 + 24 + 12 + 16 + "px"],
    ["empty", "352px", "28px"],
    [scenes[3].id, "404px", "84px"],
  ]);
  equal(await page.$eval(".film-row-empty", (e) => e.textContent), `${scenes[1].code} – ${scenes[2].code} · nothing placed yet`);
  // Folding stores the scene in "folded".
  await page.click(`[aria-label="Fold ${scenes[3].code}"]`);
  await until(page, (id) => document.querySelector(`.film-row[data-scene="${id}"]`)?.style.height === "44px", scenes[3].id);
  await shot(page, "film-canvas");
  // A 2-pixel drag of the block is a click; a 4-pixel one stores the rounded place.
  const block = await page.$eval(".film-row-empty", (e) => { const r = e.getBoundingClientRect(); return { x: r.x + 300, y: r.y + 14 }; });
  const drag = async (dx) => {
    await page.mouse.move(block.x, block.y);
    await page.mouse.down();
    await page.mouse.move(block.x + dx, block.y);
    await page.mouse.up();
  };
  await drag(2);
  await page.keyboard.press("Shift+Digit0");
  await drag(4);
  await becomes(async () => (await calls(page, "canvas_set_state")).map((c) => c.state).filter((s) => "scenes" in s).map((s) => s.scenes), [{ x: 4, y: 0 }]);
  equal((await calls(page, "canvas_set_state")).some((c) => JSON.stringify(c.state.folded) === JSON.stringify([scenes[3].id])), true, "folded stored");
}

export async function aCardDroppedOnAGroupGoesInsideItAndOutAgainAndAnInboxPictureToo({ page, url }) {
  const { scene } = await sceneCanvas(page, url, {
    nodes: [
      { id: "g1", kind: "group", x: 40, y: 40, w: 480, h: 300, name: "Harbour lights" },
      { id: "c1", x: 700, y: 100, picture: 0 },
    ],
    liked: 1,
  });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 1, VIEW);
  const z = await zoom(page);
  const drag = async (from, to) => {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.mouse.up();
  };
  const c = await box(page, "c1");
  const g = await box(page, "g1");
  // Into the group: kept where it was dropped, its place taken from the group's corner.
  const into = { x: g.x + 120, y: g.y + 150 };
  await drag({ x: c.x + 30, y: c.y + 30 }, into);
  await becomes(async () => (await nodesOf(page, scene)).c1?.parent_id, "g1");
  const inside = (await nodesOf(page, scene)).c1;
  equal([inside.x, inside.y], [Math.round(700 + (into.x - c.x - 30) / z - 40), Math.round(100 + (into.y - c.y - 30) / z - 40)]);
  await until(page, ([v, x]) => Math.abs(document.querySelector(`${v} [data-id=c1]`).getBoundingClientRect().x - x) < 1.5, [VIEW, into.x - 30]);
  await shot(page, "canvas-drop-into-group");
  // Out onto the board again: back at the top level where it is drawn.
  const inner = await box(page, "c1");
  await drag({ x: inner.x + 30, y: inner.y + 30 }, { x: g.x + g.w + 200, y: inner.y + 30 });
  await becomes(async () => (await nodesOf(page, scene)).c1?.parent_id, null);
  equal((await nodesOf(page, scene)).c1.x, Math.round(700 + (g.x + g.w + 200 - c.x - 30) / z));
  // A picture from the Inbox dropped on the group (beside the drawer) lands inside it.
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  await page.keyboard.press("Shift+KeyI");
  await until(page, () => document.querySelectorAll(".inbox-picture").length === 1);
  const pic = await page.$eval(".inbox-picture", (e) => { const r = e.getBoundingClientRect(); return { x: r.x + 20, y: r.y + 20 }; });
  await drag(pic, { x: g.x + g.w - 80, y: g.y + 100 });
  await becomes(async () => Object.values(await nodesOf(page, scene)).filter((n) => n.kind === "card" && n.parent_id === "g1").length, 1);
}

export async function theFilmCanvasCountsTheOpenNotesOnEachScenesPictures({ page, url }) {
  await openFilm(page, url);
  const scenes = (await invoke(page, "list_scenes", { projectId: HARBOUR })).filter((s) => s.kind === "scene");
  const pictures = await page.evaluate((f) => window.__mock.core.runs.filter((r) => r.project_id === f).flatMap((r) => r.images).map((i) => i.id), HARBOUR);
  const doc = await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scenes[0].id });
  const card = (id, i) => ({ op: "create", node: { id, kind: "card", parent_id: null, image_id: pictures[i], x: i * 220, y: 0, w: 208, h: 117, z: i, name: null, folded: false, data: {} } });
  const note = (id, i, done) => ({ op: "note_create", note: { id, image_id: pictures[i], node_id: null, x: 0.5, y: 0.5, text: "Look at " + id, author: "Ada Park", done_at: done ? new Date().toISOString() : null } });
  // Two open notes on the first picture, one on the second, one done; a note on a picture no window shows.
  await invoke(page, "canvas_apply", {
    projectId: HARBOUR, canvasId: doc.id, opId: null, base: null,
    ops: [card("k1", 0), card("k2", 1), note("note_1", 0), note("note_2", 0), note("note_3", 1), note("note_4", 1, true), note("note_5", 5)],
  });
  await page.click("[data-row=film]");
  await page.click("[role=radio][aria-label='Canvas · Ctrl+E']");
  await until(page, (id) => document.querySelector(`.film-row[data-scene="${id}"] .row-counts`) !== null, scenes[0].id);
  await becomes(() => page.$eval(`.film-row[data-scene="${scenes[0].id}"] .row-counts`, (e) => e.textContent), "3 notes");
  await shot(page, "film-canvas-notes");
  // Marking one done brings the count down.
  await invoke(page, "canvas_apply", { projectId: HARBOUR, canvasId: doc.id, opId: null, base: null, ops: [{ op: "note_update", id: "note_1", set: { done: true } }] });
  await becomes(() => page.$eval(`.film-row[data-scene="${scenes[0].id}"] .row-counts`, (e) => e.textContent), "2 notes");
}

export async function aCardStillDrawsAfterAnotherCanvasTabAndTheVideoTab({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW);
  const b = await box(page, "c1");
  const card = { x: b.x + b.w / 2, y: b.y + b.h / 2 };
  const empty = { x: b.x + b.w / 2, y: b.y + b.h + 200 };
  await becomes(() => drawnAt(page, card, empty), true, "drawn at first");
  const kind = (await invoke(page, "list_scenes", { projectId: HARBOUR })).find((s) => !["scene", "asset", "variant"].includes(s.kind));
  // Another canvas in a tab of its own, then back: the first canvas draws its card again.
  await page.click(`.sidebar-rows .row[data-id="${kind.id}"]`);
  await until(page, (id) => document.querySelector(`[data-slot=canvas][data-scene="${id}"]:not([hidden]) .canvas-view`)?.dataset.loaded === "yes", kind.id);
  await page.click(`[role=tab]:has-text("${scene.code}")`);
  await until(page, (id) => document.querySelector(`[data-slot=canvas][data-scene="${id}"]:not([hidden])`) !== null, scene.id);
  await becomes(() => drawnAt(page, card, empty), true, "drawn after another canvas");
  await shot(page, "canvas-after-a-tab-switch");
  // The scene's Video tab, then its canvas again.
  await page.click(`.sidebar-rows .row:has-text("Video")`);
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "video");
  await page.click(`.sidebar-rows .row:has-text("Images")`);
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "canvas");
  await becomes(() => drawnAt(page, card, empty), true, "drawn after the Video tab");
}

/** Selects the cards with Shift and compares them (C). */
async function compare(page, ids) {
  for (const [i, id] of ids.entries()) {
    const b = await box(page, id);
    if (i) await page.keyboard.down("Shift");
    await page.mouse.click(b.x + 30, b.y + 30);
  }
  await page.keyboard.up("Shift");
  await page.keyboard.press("c");
}

// Pictures the page shows over the canvas come through the picture component: a size's address
// first, and a fresh copy once the picture's file changes ("media_ready").
export async function theInboxShotsCompareAndLineupShowPicturesThatFollowTheirFiles({ page, url }) {
  const { scene, pictures } = await sceneCanvas(page, url, {
    nodes: [
      { id: "c1", x: 100, y: 100, picture: 0 },
      { id: "c2", x: 400, y: 100, picture: 1 },
      { id: "strip", kind: "shots", x: 40, y: 300, w: 400, h: 140 },
      { id: "s1", kind: "shot", parent_id: "strip", x: 16, y: 30, w: 160, h: 90 },
      { id: "k1", parent_id: "s1", x: 0, y: 0, w: 160, h: 90, picture: 2 },
    ],
    liked: 1,
  });
  const loaded = (sel) => page.waitForFunction((s) => {
    const imgs = [...document.querySelectorAll(s)];
    return imgs.length > 0 && imgs.every((i) => i.matches("img[data-sized]") && i.complete && i.naturalWidth > 0);
  }, sel, { timeout: 10_000 });
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  await page.keyboard.press("Shift+KeyI");
  await loaded(".canvas-drawer[data-drawer=inbox] .inbox-picture img");
  await shot(page, "canvas-inbox-pictures");
  await page.keyboard.press("Shift+KeyS");
  await loaded(".canvas-drawer[data-drawer=shots] .shot-row img");
  // A file of the shot's picture arrives: its tile asks again.
  const k1 = await page.evaluate(([f, id]) => window.__mock.core.runs.filter((r) => r.project_id === f).flatMap((r) => r.images).find((i) => i.id === id).path.match(/([0-9a-f]{64})\.\w+$/)[1], [HARBOUR, pictures[2]]);
  await page.evaluate((hash) => window.__mock.inject([{ type: "media_ready", hash }]), k1);
  await until(page, (h) => [...document.querySelectorAll(".shot-row img[data-sized]")].some((i) => i.getAttribute("src").includes(h) && i.getAttribute("src").endsWith("?r=1")), k1);
  await page.keyboard.press("Shift+KeyS");
  // Compare of the two cards.
  await compare(page, ["c1", "c2"]);
  await loaded(".canvas-compare img");
  equal(await page.$$eval(".canvas-compare img[data-sized]", (l) => l.length), 2);
  await shot(page, "canvas-compare");
  await page.click(".canvas-compare [aria-label='Close (Esc)']");
  // An asset's line-up with its locked picture.
  const mira = (await invoke(page, "list_scenes", { projectId: HARBOUR })).find((s) => s.kind === "asset");
  await invoke(page, "lock_image", { projectId: HARBOUR, folderId: mira.id, imageId: pictures[3] });
  await page.click(`.sidebar-rows .row[data-id="${mira.id}"]`);
  if (!(await page.$(`[data-slot=canvas][data-scene="${mira.id}"]:not([hidden])`))) await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await until(page, (id) => document.querySelector(`[data-slot=canvas][data-scene="${id}"]:not([hidden]) .canvas-view`)?.dataset.loaded === "yes", mira.id);
  await loaded(".canvas-lineup .lineup-variant img");
  await shot(page, "canvas-lineup");
  void scene;
}

export async function aCardStaysWhenItsUnlikeIsDeclinedOrFails({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW);
  const b = await box(page, "c1");
  const unlike = async (answer, byKey = false) => {
    if (byKey) {
      await page.mouse.click(b.x + 30, b.y + 30);
      await page.keyboard.press("l");
    } else {
      await page.mouse.click(b.x + 30, b.y + 30, { button: "right" });
      await page.click("[role=menu] button:has-text('Unlike…')");
    }
    await until(page, (t) => document.querySelector("[role=alertdialog]")?.textContent.includes(t), `Unlike?It's in the canvas of ${scene.code} ${scene.title}.`);
    await page.click(`[role=alertdialog] button:has-text('${answer}')`);
    await until(page, () => document.querySelector("[role=alertdialog]") === null);
  };
  await unlike("Cancel");
  // L asks the same before the card leaves every canvas.
  await unlike("Cancel", true);
  await page.waitForTimeout(300);
  equal(Object.keys(await nodesOf(page, scene)), ["c1"], "kept on No");
  equal((await calls(page, "set_liked")).length, 0);
  await page.evaluate(() => window.__mock.failNext("Couldn't reach the film. Try again.", "set_liked"));
  await unlike("Unlike");
  await until(page, () => document.querySelector(".toast")?.textContent.includes("Couldn't reach the film"));
  await page.waitForTimeout(300);
  equal(Object.keys(await nodesOf(page, scene)), ["c1"], "kept when the unlike failed");
  await unlike("Unlike");
  await becomes(async () => Object.keys(await nodesOf(page, scene)), []);
}

export async function escapeClosesCompareAndANoteThreadWhileItsReplyIsTyped({ page, url }) {
  await sceneCanvas(page, url, {
    nodes: [{ id: "c1", x: 100, y: 100 }, { id: "c2", x: 400, y: 100, picture: 1 }],
    notes: [{ id: "note_a", x: 700, y: 400, text: "Warmer light here?" }],
  });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 2, VIEW);
  await compare(page, ["c1", "c2"]);
  await until(page, () => document.querySelector(".canvas-compare") !== null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector(".canvas-compare") === null);
  // The thread's reply field has the keys; Escape closes the thread and gives them back to the canvas.
  await page.click(".note-pin[data-note]");
  await until(page, () => document.activeElement?.getAttribute("aria-label") === "Reply");
  await page.keyboard.type("Maybe");
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector(".note-thread") === null);
  const before = await zoom(page);
  await page.keyboard.press("Shift+Digit1");
  await becomes(async () => (await zoom(page)) !== before, true, "fitted");
}

export async function makeVideoOnACardOpensTheVideoTabAndSaysWhatItReplaced({ page, url }) {
  const { pictures, scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }, { id: "c2", x: 400, y: 100, picture: 1 }] });
  await page.evaluate(([f, ids, s]) => {
    for (const img of window.__mock.core.runs.filter((r) => r.project_id === f).flatMap((r) => r.images)) if (ids.includes(img.id)) img.scene_id = s;
  }, [HARBOUR, pictures.slice(0, 2), scene.id]);
  const makeVideoOn = async (id, how) => {
    await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "canvas");
    await until(page, ([v, id]) => document.querySelector(`${v} [data-id=${id}]`) !== null, [VIEW, id]);
    const b = await box(page, id);
    await page.mouse.click(b.x + 30, b.y + 30, how === "menu" ? { button: "right" } : {});
    if (how === "menu") await page.click("[role=menu] button:has-text('Make video')");
    else await page.keyboard.press("v");
    await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "video");
  };
  await makeVideoOn("c1", "key");
  equal((await calls(page, "make_video_start")).map((c) => c.imageId), [pictures[0]]);
  await page.click(`.sidebar-rows .row:has-text("Images")`);
  await makeVideoOn("c2", "menu");
  await until(page, () => document.querySelector(".toast")?.textContent.includes("Replaced Start"));
  await page.click(".toast button:has-text('Undo')");
  await becomes(async () => (await calls(page, "set_video_draft")).at(-1)?.settings?.video?.start?.source, "img:" + pictures[0]);
}

/** The card's place and parent on the canvas, as the core holds them. */
const placeOf = async (page, scene, id) => {
  const n = (await nodesOf(page, scene))[id];
  return n ? [n.parent_id, n.x, n.y, n.z] : null;
};

export async function anUnlikedCardComesBackInItsPlaceWithCtrlZ({ page, url }) {
  const { scene } = await sceneCanvas(page, url, {
    nodes: [
      { id: "g1", kind: "group", x: 40, y: 40, w: 480, h: 200, name: "Harbour lights" },
      { id: "c1", x: 16, y: 40, parent_id: "g1", picture: 0 },
      { id: "c2", x: 600, y: 60, picture: 1 },
    ],
  });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 2, VIEW);
  const before = await placeOf(page, scene, "c1");
  const b = await box(page, "c1");
  await page.mouse.click(b.x + 30, b.y + 30, { button: "right" });
  await page.click("[role=menu] button:has-text('Unlike…')");
  // A placed card leaves every canvas: the question says where it is.
  await until(page, () => document.querySelector("[role=alertdialog] h2")?.textContent === "Unlike?");
  equal((await page.$eval("[role=alertdialog]", (d) => d.textContent)).includes(`It's in Harbour lights on the canvas of ${scene.code} ${scene.title}.`), true);
  await page.click("[role=alertdialog] button:has-text('Unlike')");
  await becomes(() => placeOf(page, scene, "c1"), null);
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) === null, VIEW);
  // The closed question hands focus back to the canvas a task later; the canvas takes ⌘Z from there.
  await until(page, (v) => document.activeElement === document.querySelector(v), VIEW);
  // ⌘Z likes it again and puts the card back where it was, in its group, under its own id.
  await page.keyboard.press("Control+z");
  await becomes(() => placeOf(page, scene, "c1"), before);
  equal((await calls(page, "restore_cards")).map((c) => c.cards.map((n) => n.id)), [["c1"]]);
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW);
  const again = await box(page, "c1");
  equal([Math.round(again.x), Math.round(again.y)], [Math.round(b.x), Math.round(b.y)]);
  await shot(page, "canvas-unlike-undone");
  // ⇧⌘Z unlikes it again.
  await page.keyboard.press("Control+Shift+z");
  await becomes(() => placeOf(page, scene, "c1"), null);
}

export async function aDeletedPictureComesBackOnTheCanvasInItsPlaceFromTheToast({ page, url }) {
  const { scene, pictures } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 140, y: 120, picture: 0 }, { id: "c2", x: 600, y: 60, picture: 1 }] });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 2, VIEW);
  const before = await placeOf(page, scene, "c1");
  const b = await box(page, "c1");
  await page.click('[role=radio][aria-label="Generate · Ctrl+E"]');
  await until(page, (id) => document.querySelector(`[data-picture="${id}"]`) !== null, pictures[0]);
  await page.focus(`[data-picture="${pictures[0]}"]`);
  await page.keyboard.press("Backspace");
  await until(page, () => document.querySelector("[role=alertdialog]")?.textContent.includes("Delete this image?"));
  // The question names the scene, as a person reads it.
  equal((await page.$eval("[role=alertdialog]", (d) => d.textContent)).includes(`It leaves the canvas of ${scene.code} ${scene.title}.`), true);
  await page.click("[role=alertdialog] button:has-text('Delete')");
  await until(page, () => document.querySelector("[role=status] .toast-text")?.textContent === "Deleted");
  // The card went with it.
  await becomes(() => placeOf(page, scene, "c1"), null);
  await until(page, (id) => document.querySelector(`[data-picture="${id}"]`) === null, pictures[0]);
  await shot(page, "generate-deleted-undo-toast");
  await page.click("[role=status] >> text=Undo");
  await becomes(() => placeOf(page, scene, "c1"), before);
  equal((await calls(page, "unhide_images")).map((c) => c.imageIds), [[pictures[0]]]);
  equal((await calls(page, "restore_cards")).map((c) => [c.imageId, c.cards.map((n) => n.id)]), [[pictures[0], ["c1"]]]);
  await until(page, (id) => document.querySelector(`[data-picture="${id}"]`) !== null, pictures[0]);
  // On the canvas it is where it was.
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW);
  const again = await box(page, "c1");
  equal([Math.round(again.x), Math.round(again.y)], [Math.round(b.x), Math.round(b.y)]);
  await shot(page, "canvas-deleted-undone");
}

export async function aDeletedBatchPutsItsCardsBackWithUndo({ page, url }) {
  const { scene, pictures } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 140, y: 120, picture: 0 }, { id: "c2", x: 600, y: 60, picture: 1 }] });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 2, VIEW);
  const before = [await placeOf(page, scene, "c1"), await placeOf(page, scene, "c2")];
  await page.click('[role=radio][aria-label="Generate · Ctrl+E"]');
  await until(page, (id) => document.querySelector(`[data-picture="${id}"]`) !== null, pictures[0]);
  await page.locator(".batch").first().locator("button:has-text('Delete batch…')").click();
  await until(page, () => document.querySelector("[role=alertdialog]")?.textContent.includes("The liked ones leave the canvas too."));
  await page.click("[role=alertdialog] button:has-text('Delete batch')");
  await until(page, () => document.querySelector("[role=status] .toast-text")?.textContent === "Deleted");
  await becomes(async () => Object.keys(await nodesOf(page, scene)), []);
  await page.click("[role=status] >> text=Undo");
  await becomes(async () => [await placeOf(page, scene, "c1"), await placeOf(page, scene, "c2")], before);
  equal((await calls(page, "unhide_run")).length, 1);
}

// A kind folder's canvas is a canvas as a scene's is: each case below runs on both.
const SURFACES = {
  scene: {
    folder: (scenes) => scenes.find((s) => s.kind === "scene"),
    async open(page, folder) {
      await page.click(`.sidebar-rows .row[data-id="${folder.id}"]`);
      await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
    },
  },
  kind: {
    folder: (scenes) => scenes.find((s) => s.kind === "character"),
    open: (page, folder) => page.click(`.sidebar-rows .row[data-row=kind][data-id="${folder.id}"]`),
  },
};

/**
 * Two cards of the first scene's pictures on the surface's canvas, and the first picture deleted
 * in the scene's Generate: the film's step on the page's stack, the card gone with the picture.
 */
async function deletedBesideACanvas(page, url, surface) {
  await openFilm(page, url);
  const scenes = await invoke(page, "list_scenes", { projectId: HARBOUR });
  const scene = scenes.find((s) => s.kind === "scene");
  const folder = SURFACES[surface].folder(scenes);
  const pictures = await page.evaluate(([f, s]) => window.__mock.core.runs.filter((r) => r.project_id === f && r.scene_id === s).flatMap((r) => r.images).map((i) => i.id), [HARBOUR, scene.id]);
  const doc = await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: folder.id });
  const card = (id, picture, x) => ({ op: "create", node: { id, kind: "card", parent_id: null, image_id: pictures[picture], x, y: 120, w: 208, h: 117, z: picture + 1, name: null, folded: false, data: {} } });
  await invoke(page, "canvas_apply", { projectId: HARBOUR, canvasId: doc.id, ops: [card("c1", 0, 140), card("c2", 1, 600)], opId: null, base: null });
  // Liked as placed pictures are, and known so to Generate.
  for (const id of pictures.slice(0, 2)) await invoke(page, "set_liked", { projectId: HARBOUR, imageId: id, liked: true });
  await page.click(`.sidebar-rows .row[data-id="${scene.id}"]`);
  await until(page, (id) => document.querySelector(`[data-slot=generate] [data-picture="${id}"] .liked-mark`) !== null, pictures[0]);
  // The scene's row kept open, as a person opens it to see its count from another tab.
  const count = async () => {
    const row = `.sidebar-rows .row[data-row=scene][data-id="${scene.id}"]`;
    if ((await page.$eval(row, (r) => r.getAttribute("aria-expanded"))) === "false") await page.click(`${row} .chevron`);
    return page.$eval(`.row[data-row=images][data-id="${scene.id}"] .row-count`, (c) => c.textContent).catch(() => null);
  };
  const counted = await count();
  await page.focus(`[data-picture="${pictures[0]}"]`);
  await page.keyboard.press("Backspace");
  await until(page, () => document.querySelector("[role=alertdialog]")?.textContent.includes("Delete this image?"));
  await page.click("[role=alertdialog] button:has-text('Delete')");
  await until(page, () => document.querySelector("[role=status] .toast-text")?.textContent === "Deleted");
  await becomes(async () => (await nodesOf(page, folder)).c1, undefined);
  await becomes(async () => (await count()) !== counted, true);
  return { scene, folder, pictures, count, counted, open: () => SURFACES[surface].open(page, folder) };
}

/** On the canvas: its own steps only, from its own keys only; its panes and its shortcuts sheet. */
async function oneCtrlZOneStep({ page, url }, surface) {
  const { folder, open } = await deletedBesideACanvas(page, url, surface);
  await open();
  await until(page, (v) => document.querySelector(v)?.dataset.loaded === "yes" && document.querySelector(`${v} [data-id=c2]`) !== null, VIEW);
  // The canvas's panes: the assistant shows in Generate by default, not here.
  equal(await page.$("[data-slot=assistant]"), null, "no assistant on the canvas");
  // Two steps of its own: a nudge, then a group.
  const at = await box(page, "c2");
  await page.mouse.click(at.x + 30, at.y + 30);
  await page.keyboard.press("Shift+ArrowRight");
  await becomes(async () => (await nodesOf(page, folder)).c2?.x, 610);
  await page.keyboard.press("Control+g");
  await until(page, () => document.activeElement?.classList.contains("rename-field"));
  await page.keyboard.press("Enter");
  const groups = async () => Object.values(await nodesOf(page, folder)).filter((n) => n.kind === "group").length;
  await becomes(groups, 1);
  await page.focus(VIEW);
  // One Ctrl+Z takes back the group alone: the picture deleted in Generate stays deleted.
  await page.keyboard.press("Control+z");
  await becomes(groups, 0);
  equal((await nodesOf(page, folder)).c2?.x, 610);
  // With the focus off the canvas, on its screen, the key does nothing: neither history acts.
  await page.focus(`.sidebar-rows .row[data-id="${folder.id}"]`);
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Control+Shift+z");
  await page.waitForTimeout(300);
  equal([(await nodesOf(page, folder)).c2?.x, await groups()], [610, 0]);
  // Back on the canvas: its nudge, and then nothing more; the film's step is Generate's.
  await page.focus(VIEW);
  await page.keyboard.press("Control+z");
  await becomes(async () => (await nodesOf(page, folder)).c2?.x, 600);
  await page.keyboard.press("Control+z");
  await page.waitForTimeout(300);
  equal((await calls(page, "unhide_images")).length, 0, "the page's step stayed");
  await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) === null, VIEW);
  // ⌘/ opens the shortcuts sheet over the canvas and closes it.
  await page.keyboard.press("Control+/");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Shortcuts"]') !== null);
  await shot(page, `canvas-${surface}-shortcuts`);
  await page.keyboard.press("Control+/");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Shortcuts"]') === null);
}
export const oneCtrlZTakesBackOneStepOfASceneCanvasOnly = (t) => oneCtrlZOneStep(t, "scene");
export const oneCtrlZTakesBackOneStepOfAKindFolderCanvasOnly = (t) => oneCtrlZOneStep(t, "kind");

/** A picture back by any way is drawn on a canvas on screen at once, and counted in the sidebar. */
async function backOnTheCanvas({ page, url }, surface) {
  const ways = {
    // Generate's Ctrl+Z, then the canvas.
    "ctrl-z in Generate": async (d) => {
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press("Control+z");
      await becomes(async () => (await calls(page, "unhide_images")).length, 1);
      equal(await page.$("[role=status] .toast-text"), null, "the toast went with its step");
      await d.open();
    },
    // The toast's Undo, the canvas on screen.
    "the toast's Undo": async (d) => {
      await d.open();
      await until(page, (v) => document.querySelector(v)?.dataset.loaded === "yes", VIEW);
      await page.click("[role=status] >> text=Undo");
    },
    // Another computer's restore, the canvas on screen.
    elsewhere: async (d) => {
      await page.click("[role=status] button[aria-label=Dismiss]");
      await d.open();
      await until(page, (v) => document.querySelector(v)?.dataset.loaded === "yes", VIEW);
      const taken = { id: "c1", canvas_id: (await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: d.folder.id })).id, kind: "card", parent_id: null, image_id: d.pictures[0], x: 140, y: 120, w: 208, h: 117, z: 1, name: null, folded: false, data: {} };
      await invoke(page, "unhide_images", { projectId: HARBOUR, imageIds: [d.pictures[0]] });
      await invoke(page, "restore_cards", { projectId: HARBOUR, imageId: d.pictures[0], cards: [taken] });
    },
  };
  for (const [way, bringBack] of Object.entries(ways)) {
    const d = await deletedBesideACanvas(page, url, surface);
    await bringBack(d);
    await until(page, (v) => document.querySelector(`${v} [data-id=c1]`) !== null, VIEW).catch(() => {
      throw new Error(`${way}: the card isn't drawn`);
    });
    const b = await box(page, "c1");
    await becomes(() => drawnAt(page, { x: b.x + b.w / 2, y: b.y + b.h / 2 }, { x: b.x + b.w / 2, y: b.y + b.h + 200 }), true, `${way}: its picture drawn`);
    await becomes(d.count, d.counted, `${way}: the sidebar's count`);
    await shot(page, `canvas-${surface}-back-by-${way.replace(/[^a-z]+/gi, "-")}`);
  }
}
export const aPictureBroughtBackIsDrawnOnASceneCanvasAtOnce = Object.assign((t) => backOnTheCanvas(t, "scene"), { limit: 60_000 });
export const aPictureBroughtBackIsDrawnOnAKindFolderCanvasAtOnce = Object.assign((t) => backOnTheCanvas(t, "kind"), { limit: 60_000 });

export async function ctrlWAndCtrlEWaitWhileACardIsDraggedOrAMarqueeDrawn({ page, url }) {
  const { scene } = await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await until(page, (v) => document.querySelectorAll(`${v} .canvas-card`).length === 1, VIEW);
  const tabs = () => page.evaluate(() => document.querySelectorAll("[role=tab]").length);
  // A second tab, so that ⌘W would have one to close.
  await page.click(".row[data-row=film]");
  await until(page, () => document.querySelectorAll("[role=tab]").length === 2);
  await page.click("[role=tab] >> nth=0");
  await until(page, (v) => document.querySelector(v) !== null, VIEW);
  const open = await tabs();
  const b = await box(page, "c1");
  // A card in the middle of its drag, then a marquee on the empty board.
  for (const from of [{ x: b.x + 50, y: b.y + 50 }, { x: b.x + 400, y: b.y + 300 }]) {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    for (let i = 1; i <= 5; i++) await page.mouse.move(from.x + i * 12, from.y + i * 6);
    await page.keyboard.press("Control+e");
    await page.keyboard.press("Control+w");
    await page.mouse.up();
    equal(await page.$eval(VIEW, (v) => v.closest("[data-slot=canvas]").hidden), false, "the view changed under the gesture");
    equal(await tabs(), open, "a tab closed under the gesture");
  }
  await becomes(async () => (await nodesOf(page, scene)).c1?.x, 160);
  // With no gesture the keys act again.
  await page.keyboard.press("Control+e");
  await until(page, () => document.querySelector("[data-slot=canvas]:not([hidden])") === null);
}

// The note's field doesn't take the focus when asked (`ignored` of its focus calls do nothing):
// what is typed meanwhile is held for it and lands in it whole and in order, once the focus is in.
async function typedBeforeTheNoteHasTheFocus(page, url, ignored) {
  await sceneCanvas(page, url, { nodes: [{ id: "c1", x: 100, y: 100 }] });
  await page.evaluate((n) => {
    const focus = HTMLElement.prototype.focus;
    window.__ignored = n;
    HTMLElement.prototype.focus = function (...args) {
      if (this.getAttribute("aria-label") === "New note" && window.__ignored-- > 0) return;
      return focus.apply(this, args);
    };
  }, ignored);
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  await page.keyboard.press("n");
  await page.keyboard.type("Lantern light too warm here");
}
const noteField = 'textarea[aria-label="New note"]';

export async function keysTypedBeforeANotesFieldTakesTheFocusLandInItInOrder({ page, url }) {
  await typedBeforeTheNoteHasTheFocus(page, url, 1);
  await until(page, (f) => document.querySelector(f)?.value === "Lantern light too warm here", noteField);
  equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "New note");
  await page.keyboard.type(", softer");
  equal(await page.inputValue(noteField), "Lantern light too warm here, softer");
  await shot(page, "canvas-note-early-keys");
}

export async function keysHeldForANoteLandOnAClickIntoItAndGoOnAPressElsewhere({ page, url }) {
  await typedBeforeTheNoteHasTheFocus(page, url, 1_000);
  await page.waitForTimeout(300);
  equal(await page.inputValue(noteField), "");
  await page.click(noteField);
  await page.keyboard.type(" now");
  equal(await page.inputValue(noteField), "Lantern light too warm here now");
  // Typed for a field that never came, the keys go with the press that says so.
  await page.keyboard.press("Escape");
  await page.click(VIEW, { position: { x: 900, y: 600 } });
  await page.keyboard.press("n");
  await page.keyboard.type("Gone");
  await page.mouse.click(1000, 650);
  await page.evaluate(() => (window.__ignored = 0));
  await page.click(noteField).catch(() => {});
  equal(await page.evaluate((f) => document.querySelector(f)?.value ?? null, noteField), "");
}
