// The page's own menus stay on the window: opened low they open upwards from the pointer, opened
// under a button with no room below they open above it, and one taller than the window scrolls
// to its last item.
import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const VIEW = "[data-slot=canvas]:not([hidden]) .canvas-view";
const invoke = (page, command, args) => page.evaluate(([c, a]) => window.__mock.core.invoke(c, a), [command, args]);
const menuBox = (page) =>
  page.$eval("[role=menu]", (m) => {
    const r = m.getBoundingClientRect();
    return { top: Math.round(r.top), bottom: Math.round(r.bottom), height: window.innerHeight, scrolls: m.scrollHeight > m.clientHeight };
  });

/** The first scene's canvas with one card on it. */
async function canvasWithACard(page, url) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
  const scene = (await invoke(page, "list_scenes", { projectId: HARBOUR })).find((s) => s.kind === "scene");
  const picture = await page.evaluate((f) => window.__mock.core.runs.find((r) => r.project_id === f).images[0].id, HARBOUR);
  const doc = await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scene.id });
  const node = { id: "c1", kind: "card", parent_id: null, image_id: picture, x: 100, y: 60, w: 208, h: 117, z: 1, name: null, folded: false, data: {} };
  await invoke(page, "canvas_apply", { projectId: HARBOUR, canvasId: doc.id, ops: [{ op: "create", node }], opId: null, base: null });
  await page.click(`.sidebar-rows .row[data-id="${scene.id}"]`).catch(() => {});
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await until(page, (v) => document.querySelector(v)?.dataset.loaded === "yes", VIEW);
  return { scene };
}

export async function aMenuOpenedLowOpensUpwardsAndOneTallerThanTheWindowScrollsToItsEnd({ page, url }) {
  const { scene } = await canvasWithACard(page, url);
  // The board's menu from near the window's foot: its foot at the pointer, all of it on the window.
  await page.mouse.click(1000, 770, { button: "right" });
  await until(page, () => document.querySelector("[role=menu]")?.style.visibility === "visible");
  const low = await menuBox(page);
  console.log(`     low: ${await shot(page, "menu-opened-low")} ${JSON.stringify(low)}`);
  equal(low.bottom <= 770 && low.top >= 8, true, `the menu at ${low.top}–${low.bottom} over a pointer at 770`);
  await page.keyboard.press("Escape");
  // From high up it opens downwards from the pointer.
  await page.mouse.click(1000, 200, { button: "right" });
  await until(page, () => document.querySelector("[role=menu]")?.style.visibility === "visible");
  equal((await menuBox(page)).top, 200);
  await page.keyboard.press("Escape");

  // A card's long menu on a short window: inside it, scrolling, its last item reached and run.
  await page.setViewportSize({ width: 1280, height: 360 });
  const card = await page.$eval(`${VIEW} [data-id="c1"]`, (e) => { const r = e.getBoundingClientRect(); return { x: r.x + 30, y: r.y + 30 }; });
  await page.mouse.click(card.x, card.y, { button: "right" });
  await until(page, () => document.querySelector("[role=menu]")?.style.visibility === "visible");
  const tall = await menuBox(page);
  console.log(`     tall: ${await shot(page, "menu-taller-than-the-window")} ${JSON.stringify(tall)}`);
  equal(tall.top >= 8 && tall.bottom <= tall.height - 8 && tall.scrolls, true, JSON.stringify(tall));
  await page.click("[role=menu] button:has-text('Remove from canvas')", { timeout: 5_000 });
  await becomes(async () => (await invoke(page, "canvas_get", { projectId: HARBOUR, sceneId: scene.id })).nodes.length, 0);
}

export async function aButtonsMenuWithNoRoomBelowOpensAboveTheButton({ page, url }) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  // The places button moved to the window's foot.
  const button = await page.evaluate(() => {
    const b = [...document.querySelectorAll("button")].find((x) => x.getAttribute("aria-haspopup") === "menu" && x.closest("[data-screen=home]"));
    if (!b) return null;
    Object.assign(b.style, { position: "fixed", top: "760px", left: "300px" });
    const r = b.getBoundingClientRect();
    return { top: Math.round(r.top), bottom: Math.round(r.bottom), x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  equal(button !== null, true, "no menu button on home");
  await page.mouse.click(button.x, button.y);
  await until(page, () => document.querySelector("[role=menu]")?.style.visibility === "visible");
  const m = await menuBox(page);
  console.log(`     above its button: ${await shot(page, "menu-above-its-button")} ${JSON.stringify(m)} button ${JSON.stringify(button)}`);
  equal(m.bottom <= button.top && m.top >= 8, true, `the menu at ${m.top}–${m.bottom}, its button at ${button.top}–${button.bottom}`);
}
