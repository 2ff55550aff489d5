import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const toast = (page, text) => until(page, (t) => document.querySelector("[role=status] .toast-text")?.textContent === t, text);
const rowOf = (page, code) => page.locator(`.row[data-row=scene]:has(.code:text-is("${code}"))`);
const sceneOrder = (page) => page.$$eval(".row[data-row=scene] .code", (c) => c.map((x) => x.textContent));

async function openFilm(page, url, film = HARBOUR, before) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  if (before) await page.evaluate(before);
  await page.click(`.card[data-id="${film}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
}

// Editing the Brief, with the caret in its editor (the test that types at once is below).
async function startEditing(page) {
  await becomes(async () => {
    await page.locator("[data-rich-text]").click();
    return page.$eval(".brief", (s) => s.dataset.editing);
  }, "true");
  await until(page, () => document.activeElement?.closest("[data-rich-text]") != null);
}

async function drag(page, from, to, { steps = 8, hold } = {}) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 6, a.y + a.height / 2 + 6, { steps: 2 });
  await page.mouse.move(b.x + b.width / 2, b.y + (hold ?? b.height / 2), { steps });
  await page.waitForTimeout(50);
  return async () => {
    await page.mouse.up();
    await page.waitForTimeout(100);
  };
}

export async function theSkeletonShowsUntilTheFoldersAreListed({ page, url }) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  // The folders answer late: the empty frame, then the skeleton's six bars.
  await page.evaluate(() => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = async (command, args) => (command === "list_scenes" && !window.__release ? new Promise((ok) => (window.__release = () => ok(plain(command, args)))) : plain(command, args));
  });
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelectorAll("[data-skeleton] .bar").length === 6);
  await shot(page, "film-skeleton");
  await page.evaluate(() => window.__release());
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
  await shot(page, "film-sidebar");
}

export async function newSceneRenameDeleteAndUndo({ page, url }) {
  await openFilm(page, url);
  await page.click("button[aria-label='New scene']");
  const field = page.locator("input[aria-label='New scene']");
  await until(page, () => document.querySelector("input[aria-label='New scene']")?.value === "S05 ");
  await field.fill("S05 The pier at night");
  await field.press("Enter");
  await until(page, () => document.querySelector('.tab[aria-selected=true] .tab-name')?.textContent === "S05 The pier at night");
  equal(await calls(page, "create_scene"), [{ projectId: HARBOUR, code: "S05", title: "The pier at night" }]);

  await rowOf(page, "S05").dblclick();
  const rename = page.locator("input[aria-label='Rename S05']");
  await rename.fill("S05 The pier");
  await rename.press("Enter");
  await until(page, () => [...document.querySelectorAll(".row[data-row=scene]")].some((r) => r.textContent.includes("The pier") && !r.textContent.includes("night")));

  // S01 holds two pictures and two videos: asked first; the new scene is empty and goes at once.
  await rowOf(page, "S01").click({ button: "right" });
  await page.click("[role=menu] >> text=Delete");
  await until(page, () => document.querySelector("[role=alertdialog] p")?.textContent === "Its 2 images and 2 videos go too.");
  await shot(page, "film-delete-question");
  await page.click("[role=alertdialog] >> text=Cancel");
  await rowOf(page, "S05").click({ button: "right" });
  await shot(page, "film-scene-menu");
  await page.click("[role=menu] >> text=Delete");
  await toast(page, "Deleted S05");
  equal(await page.$("[role=alertdialog]"), null, "asked about an empty scene");
  await until(page, () => !document.querySelector('.tab[data-scene] .tab-name')?.textContent.includes("S05"));
  await page.click("[role=status] >> text=Undo");
  await until(page, () => document.querySelector('.tab[aria-selected=true] .tab-name')?.textContent === "S05 The pier");
  equal((await calls(page, "restore_scene")).length, 1);

  // An asset goes the same way, with no Undo; a built-in kind has no Delete, only a way to add to it.
  await page.locator(".row[data-row=asset]").click({ button: "right" });
  await page.click("[role=menu] >> text=Delete");
  await toast(page, "Deleted Mira");
  equal(await page.$("[role=status] >> text=Undo"), null);
  await page.locator(".row[data-row=kind]").click({ button: "right" });
  equal(await page.$$eval("[role=menu] button", (b) => b.map((x) => x.textContent)), ["Open", "New character"]);
}

export async function aReorderSendsTheOrderAndUndoSendsTheOldOneWithoutDeletedScenes({ page, url }) {
  await openFilm(page, url);
  equal(await sceneOrder(page), ["S01", "S02", "S03", "S04"]);
  const end = await drag(page, rowOf(page, "S01"), rowOf(page, "S03"), { hold: 24 });
  await until(page, () => document.querySelector(".row[data-line=below]") !== null);
  await end();
  await until(page, () => [...document.querySelectorAll(".row[data-row=scene] .code")].map((c) => c.textContent).join() === "S02,S03,S01,S04");
  const [first] = await calls(page, "reorder_scenes");
  const ids = await page.evaluate((f) => Object.fromEntries(window.__mock.core.work.of(f).scenes.map((s) => [s.code, s.id])), HARBOUR);
  equal(first.sceneIds, [ids.S02, ids.S03, ids.S01, ids.S04]);

  // S04 goes before the undo: the old order is sent without it.
  await page.evaluate(([f, id]) => window.__mock.core.invoke("delete_scene", { projectId: f, sceneId: id }), [HARBOUR, ids.S04]);
  await page.locator("body").click({ position: { x: 700, y: 400 } });
  await page.keyboard.press("Control+z");
  await until(page, async () => window.__mock.core.calls.filter((c) => c.command === "reorder_scenes").length === 2);
  equal((await calls(page, "reorder_scenes"))[1].sceneIds, [ids.S01, ids.S02, ids.S03]);

  // A refused reorder puts the server's order back (the tabs' view flush may come first).
  await page.evaluate(() => window.__mock.failNext("That scene isn't in this project anymore", "reorder_scenes"));
  const end2 = await drag(page, rowOf(page, "S03"), rowOf(page, "S01"), { hold: 4 });
  await end2();
  await toast(page, "That scene isn't in this project anymore");
  await until(page, () => [...document.querySelectorAll(".row[data-row=scene] .code")].map((c) => c.textContent).join() === "S01,S02,S03");
}

export async function tabKeysGoToTheLastTabAndAHeldCloseClosesOne({ page, url }) {
  await openFilm(page, url, HARBOUR, async () => {
    const c = window.__mock.core;
    const f = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
    for (let i = 5; i <= 12; i++) await c.invoke("create_scene", { projectId: f, code: `S${String(i).padStart(2, "0")}`, title: "" });
  });
  await until(page, () => document.querySelector(".tab[aria-selected=true] .tab-name")?.textContent === "S01 Opening");
  await page.click("[data-row=film]");
  const scenes = await page.$$eval(".row[data-row=scene]", (r) => r.length);
  for (let i = 0; i < scenes; i++) await page.locator(".row[data-row=scene]").nth(i).click();
  equal(await page.$$eval(".tab", (t) => t.length), 13);
  await page.evaluate(() => document.querySelector(".tab-strip").scrollBy(400, 0));
  await shot(page, "film-tab-bar-overflow");
  await until(page, () => document.querySelector("[aria-label='Earlier tabs']") !== null);
  await page.locator("body").click({ position: { x: 700, y: 400 } });
  await page.keyboard.press("Control+1");
  await until(page, () => document.querySelector(".tab[aria-selected=true] .tab-name")?.textContent === "S01 Opening");
  await page.keyboard.press("Control+9");
  await until(page, () => document.querySelector(".tab:last-child")?.getAttribute("aria-selected") === "true");
  // Held down, ⌘W closes one tab.
  await page.keyboard.down("Control");
  for (let i = 0; i < 4; i++) await page.keyboard.down("w");
  await page.keyboard.up("w");
  await page.keyboard.up("Control");
  equal(await page.$$eval(".tab", (t) => t.length), 12);
  await page.keyboard.press("Control+Shift+T");
  await until(page, () => document.querySelectorAll(".tab").length === 13);
}

export async function goToFiltersAndOpensInANewTab({ page, url }) {
  await openFilm(page, url);
  await page.keyboard.press("Control+k");
  await until(page, () => document.querySelector("[role=dialog][aria-label='Go to']") !== null);
  // ⌘K toggles.
  await page.keyboard.press("Control+k");
  await until(page, () => document.querySelector("[role=dialog][aria-label='Go to']") === null);
  await page.keyboard.press("Control+k");
  await until(page, () => document.querySelector("[role=dialog][aria-label='Go to']") !== null);
  await page.keyboard.type("HARB");
  equal(await page.$$eval("[role=option]", (o) => o.map((x) => x.textContent)), ["S02 The harbour at dusk"]);
  await shot(page, "film-go-to");
  await page.keyboard.type("zzz");
  await until(page, () => document.querySelector("[role=dialog] .empty")?.textContent === "Nothing matches");
  await page.fill("[role=dialog] input", "");
  await page.keyboard.press("ArrowDown");
  equal(await page.$eval("[role=option][aria-selected=true]", (o) => o.textContent), "S02 The harbour at dusk");
  await page.fill("[role=dialog] input", "mira");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".tab[aria-selected=true] .tab-name")?.textContent === "Mira");
  equal(await page.$$eval(".tab", (t) => t.length), 2);
}

export async function aPictureDragOverVideoShakesAndAPasteOnTheFilmTabHasNoScene({ page, url }) {
  await openFilm(page, url);
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector(".film-tab") !== null);
  // Pasted on the film tab: the film's own picture, no scene.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array([1, 2, 3])], "", { type: "image/png" }));
    window.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
  });
  await until(page, () => document.querySelector(".reference-tile") !== null);
  const [pasted] = await calls(page, "add_image_bytes");
  equal([pasted.sceneId, pasted.name, pasted.from], [null, "Pasted image", "pasted"]);
  await shot(page, "film-tab-viewing");

  // S01 opened shows its Video row; a picture dragged there shakes it and nothing is sent.
  await rowOf(page, "S01").locator(".chevron").click();
  const video = page.locator(".row[data-row=video]").first();
  const end = await drag(page, page.locator(".reference-tile").first(), video);
  await until(page, () => document.querySelector(".row[data-row=video].shake") !== null);
  await end();
  equal(await calls(page, "move_images"), []);
  // Dropped on the scene's Images row, it moves there, and Undo sends it back to the film.
  const end2 = await drag(page, page.locator(".reference-tile").first(), page.locator(".row[data-row=images]").first());
  await end2();
  await toast(page, "Moved to S01");
  equal((await calls(page, "move_images")).length, 1);
}

export async function theBriefSavesStaleAndPutsTheTextBackEvenAfterAnotherError({ page, url }) {
  await openFilm(page, url);
  await page.click("[data-row=film]");
  const text = page.locator("[data-rich-text]");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("harbour town"));
  // Escape without a change sends nothing.
  await startEditing(page);
  await until(page, () => document.querySelector("[role=toolbar][aria-label=Formatting]") !== null);
  // Escape goes to the editor only once it holds the focus, a frame after the click.
  await until(page, () => document.activeElement?.closest("[data-rich-text]") != null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector("[role=toolbar]") === null);
  equal(await calls(page, "save_brief"), []);

  await text.click();
  // The editor takes focus a frame after the click; keys before it would go nowhere.
  await until(page, () => document.activeElement?.closest("[data-rich-text]") != null);
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" Mine.");
  await shot(page, "film-tab-editing");
  // Refocusing the window keeps what was typed.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForTimeout(100);
  equal(await text.evaluate((t) => t.textContent.includes("Mine.")), true);
  // Someone else saves first.
  await page.evaluate((f) => window.__mock.editBrief(f, "# Harbour Lights\n\nTheirs.\n"), HARBOUR);
  await page.click("text=Done");
  await toast(page, "The Brief changed outside the app. It's reloaded.");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("Theirs."));
  // Another error takes the toast's place; once it is gone, the kept text is offered again.
  await page.evaluate(() => window.__mock.inject([{ type: "change_refused", project_id: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6", text: "You can view this film", ids: [] }]));
  await toast(page, "You can view this film");
  await page.click("[role=status] [aria-label=Dismiss]");
  await toast(page, "The Brief changed outside the app. It's reloaded.");
  // Put back from another tab, it opens the Film tab to edit.
  await page.click(".tab >> text=S01 Opening");
  await until(page, () => document.querySelector(".film-tab") === null);
  await page.click("[role=status] >> text=Put mine back");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("Mine."));
  await page.click("text=Done");
  await until(page, () => document.querySelector("[role=toolbar]") === null);
  const saves = await calls(page, "save_brief");
  equal(saves.length, 2);
  equal(saves[1].text.includes("Mine."), true);

  // A second stale save, dismissed: never offered again.
  await text.click();
  // The editor takes focus a frame after the click; keys before it would go nowhere.
  await until(page, () => document.activeElement?.closest("[data-rich-text]") != null);
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" Again.");
  await page.evaluate((f) => window.__mock.editBrief(f, "# Harbour Lights\n\nTheirs again.\n"), HARBOUR);
  await page.keyboard.press("Escape");
  await toast(page, "The Brief changed outside the app. It's reloaded.");
  await page.click("[role=status] [aria-label=Dismiss]");
  await page.waitForTimeout(200);
  equal(await page.$("[role=status] .toast-text"), null, "offered again after dismissing");
}

export async function aViewerReadsOnly({ page, url }) {
  await openFilm(page, url, HARBOUR, () => window.__mock.setRole("viewer", "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6"));
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector(".read-only")?.textContent === " Read only");
  await page.locator("[data-rich-text]").click();
  await page.waitForTimeout(100);
  equal(await page.$("[role=toolbar]"), null, "a viewer entered editing");
  equal(await page.$eval("[data-rich-text]", (t) => t.getAttribute("contenteditable")), "false");
}

export async function aPdfIsRefusedByReferencesAndTakenByDocuments({ page, url }) {
  await openFilm(page, url);
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("section[aria-label=References]") !== null);
  const dropPdf = (section) =>
    page.evaluate((s) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array([37, 80, 68, 70])], "Script.pdf", { type: "application/pdf" }));
      const el = document.querySelector(`section[aria-label=${s}]`);
      el.dispatchEvent(new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    }, section);
  await dropPdf("References");
  await toast(page, "Script.pdf: only pictures go in References; documents go above");
  equal(await calls(page, "add_file_bytes"), []);
  await dropPdf("Documents");
  await until(page, () => [...document.querySelectorAll(".document-name")].some((n) => n.textContent === "Script.pdf"));
  const [sent] = await calls(page, "add_file_bytes");
  equal([sent.name, sent.inProject], ["Script.pdf", true]);
}

export async function exportSaysWhatWasMissing({ page, url }) {
  await openFilm(page, url);
  await page.evaluate(() => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = async (command, args) => (command === "export_project" ? { folder: args.folder, rows: 3, files: 4, missing: ["a.png"] } : plain(command, args));
  });
  await page.click(".film-name");
  await page.click("[role=menu] >> text=Export project…");
  await toast(page, "Exported Harbour Lights. 1 file wasn't on this computer.");
}

export async function theKeyHintLeavesOnceTheAssistantHasAKey({ page, url }) {
  await openFilm(page, url);
  await until(page, () => document.querySelector(".key-hint")?.textContent === "Add an Anthropic API key for the assistant.");
  await page.evaluate(() => window.__mock.core.invoke("set_assistant_key", { provider: "anthropic", key: "sk-test" }));
  await until(page, () => document.querySelector(".key-hint") === null);
}

export async function aDraftShowsItsProgressItsFailureAndFlashesWhenItLands({ page, url }) {
  await openFilm(page, url);
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("harbour town"));
  await page.click("text=Redraft from files");
  await until(page, () => document.querySelector(".brief .meta")?.textContent === "Writing from 1 file…");
  equal(await page.$("text=Redraft from files"), null, "Redraft while drafting");
  await page.evaluate((f) => window.__mock.endDraft(f, null, null), HARBOUR);
  await until(page, () => document.querySelector(".brief .field-error")?.textContent === "Couldn't write the Brief Retry");
  await page.click(".brief .field-error button");
  await until(page, () => document.querySelector(".brief .meta")?.textContent === "Writing from 1 file…");
  // A failure the core words as its own error reaches the person as its sentence alone.
  await page.evaluate((f) => window.__mock.endDraft(f, null, "rejected: That PDF can't be read; it may be damaged or password-protected"), HARBOUR);
  await until(page, () => document.querySelector(".brief .field-error")?.textContent === "That PDF can't be read; it may be damaged or password-protected Retry");
  await page.click(".brief .field-error button");
  await until(page, () => document.querySelector(".brief .meta")?.textContent === "Writing from 1 file…");
  await page.evaluate((f) => window.__mock.endDraft(f, "# Harbour Lights\n\nDrafted from the treatment.\n"), HARBOUR);
  await until(page, () => document.querySelector(".brief[data-flash]") !== null && document.querySelector("[data-rich-text]").textContent.includes("Drafted"));
  // Two versions now: Undo goes back to the first.
  await page.click(".brief >> text=Undo");
  await until(page, () => (window.__mock.core.calls.filter((c) => c.command === "undo_brief").length === 1));
  equal((await calls(page, "draft_brief")).length, 3);
}

export async function aTabDragReordersTheTabs({ page, url }) {
  await openFilm(page, url);
  await page.click("[data-row=film]");
  await rowOf(page, "S02").click();
  const names = () => page.$$eval(".tab .tab-name", (t) => t.map((x) => x.textContent));
  equal(await names(), ["S01 Opening", "Film", "S02 The harbour at dusk"]);
  const end = await drag(page, page.locator(".tab").nth(2), page.locator(".tab").nth(0));
  await end();
  equal(await names(), ["S02 The harbour at dusk", "S01 Opening", "Film"]);
}

export async function aBatchThatEndsIsAnnouncedPolitely({ page, url }) {
  await openFilm(page, url);
  // The film's runs are read before the batch starts: a run first read once it has ended is no news.
  await until(page, () => window.__mock.core.calls.some((x) => x.command === "list_runs") && document.querySelectorAll(".batch").length > 0);
  const run = await page.evaluate(async (f) => {
    window.__mock.holdRuns(true);
    const c = window.__mock.core;
    await c.invoke("patch_generator", { projectId: f, patch: { prompt: "A lighthouse keeper climbing the stairs at night, lantern in hand, slow" } }).catch(() => {});
    const scene = c.work.of(f).scenes[0].id;
    return c.invoke("generate", { projectId: f, sceneId: scene, intentId: "int_1", acceptPrice: null });
  }, HARBOUR);
  // Each state is on the page before the next one comes, however long the page takes to hear of it.
  for (;;) {
    const status = await page.evaluate((id) => window.__mock.core.runs.find((r) => r.id === id).status, run);
    await until(page, ([id, s]) => document.querySelector(`.batch[data-run="${id}"]`)?.dataset.status === s, [run, status]);
    if (status === "done") break;
    await page.evaluate(() => window.__mock.stepRuns());
  }
  const prompt = await page.evaluate((id) => window.__mock.core.runs.find((r) => r.id === id).prompt, run);
  await until(page, (p) => document.querySelector("[data-batch]")?.textContent === "Batch finished: " + p.slice(0, 60), prompt);
  equal(await page.$eval("[data-batch]", (l) => l.getAttribute("aria-live")), "polite");
}

export async function leavingTheFilmTabWhileEditingSavesTheBrief({ page, url }) {
  await openFilm(page, url);
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("harbour town"));
  await startEditing(page);
  await page.keyboard.press("Control+End");
  await page.keyboard.type(" Kept on leaving.");
  await page.keyboard.press("Control+w");
  // Any save on the way aside, the one made on leaving (the last) holds all the text; a failure
  // shows how the last save ended, if there was one.
  const lastSaved = () => page.evaluate(() => window.__mock.core.calls.filter((c) => c.command === "save_brief").at(-1)?.args.text.slice(-16) ?? null);
  await becomes(lastSaved, "Kept on leaving.");
  equal(await page.$$eval(".tab .tab-name", (t) => t.map((x) => x.textContent)), ["S01 Opening"]);
}

export async function aCanvasStaysMountedOnceShownAndCommandEToggles({ page, url }) {
  await openFilm(page, url);
  await page.locator("body").click({ position: { x: 700, y: 400 } });
  equal(await page.$eval(".tab-view", (v) => v.dataset.shown), "generate");
  await page.keyboard.press("Control+e");
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "canvas");
  await until(page, () => document.querySelector(".mode-switch")?.dataset.canvas === "true");
  await page.click("[role=radio][aria-label='Generate · Ctrl+E']");
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "generate");
  equal(await page.$eval("[data-slot=canvas]", (c) => c.hidden), true);
  // The Film tab's switch reads Brief; a kind folder has none and always shows its canvas.
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("[role=radio][aria-label='Brief · Ctrl+E']") !== null);
  await page.locator(".row[data-row=kind]").click();
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "canvas" && document.querySelector(".mode-switch") === null);
  equal(await page.$$eval("[data-slot=canvas]", (c) => c.length), 2);
}

export async function aVariantTabBecomesItsAssetsTab({ page, url }) {
  // An older tab list names a variant; the folders, once listed, make it its asset's tab.
  await page.addInitScript((f) => {
    localStorage.setItem("quorvella.tabs." + f, JSON.stringify({ tabs: [{ sceneId: "scn_winter_coat", liked: false }], activeTab: 0 }));
  }, HARBOUR);
  await openFilm(page, url, HARBOUR, async () => {
    const c = window.__mock.core;
    const f = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
    const mira = c.work.of(f).scenes.find((s) => s.code === "Mira");
    const id = await c.invoke("create_variant", { projectId: f, assetId: mira.id, name: "Winter coat" });
    c.work.of(f).scenes.find((s) => s.id === id).id = "scn_winter_coat";
  });
  await until(page, () => document.querySelector(".tab[aria-selected=true] .tab-name")?.textContent === "Mira");
  equal(await page.$$eval(".tab", (t) => t.length), 1);
}

export async function aKindsMenuMakesAnAssetInItAndOpensIt({ page, url }) {
  await openFilm(page, url);
  const kind = page.locator(".row[data-row=kind]:has-text('Characters')");
  await kind.locator("button[aria-label='Characters options']").click();
  await page.click("[role=menu] >> text=New character");
  const field = page.locator("input[aria-label='New character']");
  // A name taken in any letter case is refused, and the field stays for another.
  await field.fill("mira");
  await field.press("Enter");
  await toast(page, "Mira already exists in Characters");
  await field.fill("  The Keeper ");
  await shot(page, "film-new-asset");
  await field.press("Enter");
  await until(page, () => document.querySelector(".tab[aria-selected=true] .tab-name")?.textContent === "The Keeper");
  const kindId = await kind.getAttribute("data-id");
  equal((await calls(page, "create_asset")).at(-1), { projectId: HARBOUR, kindFolderId: kindId, name: "The Keeper" });
  await until(page, () => [...document.querySelectorAll(".row[data-row=asset]")].some((r) => r.textContent.includes("The Keeper")));
  equal(await page.locator("input[aria-label='New character']").count(), 0);
}

export async function assignListsEveryMemberEvenOneTheServiceKnowsNoNameOf({ page, url }) {
  // The film's people as the service answers them: one of them signed up without a name.
  await openFilm(page, url, HARBOUR, () => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = async (command, args) =>
      command === "film_people"
        ? [{ user_id: "u_me", email: "ana@example.com", name: "Ana", photo_url: null }, { user_id: "u_ben", email: "ben@example.com", name: null, photo_url: null }]
        : plain(command, args);
  });
  await rowOf(page, "S02").click({ button: "right" });
  await page.click("[role=menu] >> text=Assign");
  await until(page, () => document.querySelectorAll("[role=menu] button").length === 3);
  equal(await page.$$eval("[role=menu] button", (b) => b.map((x) => x.textContent.trim())), ["Ana", "ben@example.com", "Nobody✓"]);
  await page.click("[role=menu] >> text=ben@example.com");
  await until(page, () => window.__mock.core.calls.some((x) => x.command === "assign_scene"));
  equal((await calls(page, "assign_scene"))[0], { projectId: HARBOUR, sceneId: await rowOf(page, "S02").getAttribute("data-id"), userId: "u_ben", name: "ben@example.com" });
}

export async function tipsStayBesideTheirControls({ page, url }) {
  await openFilm(page, url);
  const tipBox = () => page.$eval("[role=tooltip]", (t) => (t.style.visibility === "visible" ? t.getBoundingClientRect().toJSON() : null)).catch(() => null);
  // The tab bar has no room above it: the tip goes below, clear of the row and its Share button.
  const canvas = page.locator('.mode-switch [role=radio][aria-label^="Canvas"]');
  await canvas.hover();
  await until(page, () => document.querySelector("[role=tooltip]")?.style.visibility === "visible");
  const under = await canvas.boundingBox();
  const tip = await tipBox();
  equal(tip.top >= under.y + under.height, true);
  await shot(page, "film-tip-below");
  // A control that moves or goes while its tip shows (a popover being placed, a panel sliding in)
  // takes its tip along, or takes it away: none is left at the window's corner.
  await page.mouse.move(640, 400);
  await until(page, () => document.querySelector("[role=tooltip]") === null);
  await page.evaluate(() => {
    const before = Object.assign(document.createElement("button"), { textContent: "Before" });
    const b = Object.assign(document.createElement("button"), { title: "Sliding in", textContent: "Slide" });
    b.id = "slider";
    for (const x of [before, b]) x.style.cssText = "position:fixed;left:0;top:0;width:60px;height:24px;z-index:99";
    document.body.append(before, b);
    before.focus();
  });
  // Reached from the keyboard, with the pointer elsewhere.
  await page.keyboard.press("Tab");
  await until(page, () => document.querySelector("[role=tooltip]")?.style.visibility === "visible");
  await page.evaluate(() => Object.assign(document.getElementById("slider").style, { left: "600px", top: "500px" }));
  await until(page, () => {
    const t = document.querySelector("[role=tooltip]")?.getBoundingClientRect();
    return t !== undefined && t.bottom <= 500 && t.top > 400 && Math.abs(t.left + t.width / 2 - 630) < 2;
  });
  await page.evaluate(() => document.getElementById("slider").remove());
  await until(page, () => document.querySelector("[role=tooltip]") === null);
}

export async function aReferenceOpensInTheViewerTitledFilmReferences({ page, url }) {
  await openFilm(page, url, HARBOUR, () =>
    window.__mock.core.invoke("add_images", { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6", sceneId: null, paths: ["/mock/downloads/harbour.png"], from: "computer" }),
  );
  await page.click("[data-row=film]");
  await page.locator(".reference-tile").first().click();
  await until(page, () => document.querySelector("[data-viewer] .crumb")?.textContent.startsWith("Film · References"));
  equal(await page.textContent("[data-viewer] [data-position]"), "1 of 1");
  // The action bar says where an added picture came from, as the details do.
  await until(page, () => document.querySelector("[data-viewer] .viewer-actions .viewer-added")?.textContent === "Added · computer");
}

export async function theAssistantHiddenHasAButtonToShowIt({ page, url }) {
  await openFilm(page, url);
  await page.click("button[aria-label='Hide assistant']");
  await until(page, () => document.querySelector("[data-slot=assistant]") === null);
  await shot(page, "film-assistant-hidden");
  await page.click("button[aria-label='Show assistant']");
  await until(page, () => document.querySelector("[data-slot=assistant]") !== null);
  equal(await page.locator("button[aria-label='Show assistant']").count(), 0);
}

export async function anAssetsGenerateViewShowsItsPlaceAndLineupAndAddsToBoth({ page, url }) {
  await openFilm(page, url);
  await page.locator(".row[data-row=asset]:has-text('Mira')").click();
  await until(page, () => document.querySelector(".generate-head .generate-path")?.textContent === "Characters › Mira");
  await page.click(".generate-head button:has-text('New variant')");
  await page.fill("input[aria-label='New variant']", "Young");
  await page.press("input[aria-label='New variant']", "Enter");
  await until(page, () => [...document.querySelectorAll(".generate-head .lineup-variant")].some((v) => v.textContent === "Young"));
  await shot(page, "generate-lineup");
  await page.click(".generate-head button:has-text('New character')");
  await page.fill("input[aria-label='New character']", "Old Tom");
  await page.press("input[aria-label='New character']", "Enter");
  await until(page, () => document.querySelector(".tab[aria-selected=true] .tab-name")?.textContent === "Old Tom");
  equal((await calls(page, "create_asset")).map((a) => a.name), ["Old Tom"]);
}

export async function aPictureInGenerateDragsOntoASceneAndTheCanvasSwitch({ page, url }) {
  await openFilm(page, url);
  await until(page, () => document.querySelector(".batch .picture") !== null);
  const picture = page.locator(".batch .picture").first();
  const id = await picture.getAttribute("data-picture");
  let drop = await drag(page, picture, rowOf(page, "S02"));
  await drop();
  await until(page, () => window.__mock.core.calls.some((x) => x.command === "move_images"));
  const [moved] = await calls(page, "move_images");
  equal([moved.imageIds, moved.sceneId], [[id], await rowOf(page, "S02").getAttribute("data-id")]);
  await toast(page, "Moved to S02");
  // Another, onto the Canvas switch: it goes to the canvas's inbox.
  await until(page, (i) => document.querySelector(`.batch .picture:not([data-picture="${i}"])`) !== null, id);
  const other = page.locator(`.batch .picture:not([data-picture="${id}"])`).first();
  const second = await other.getAttribute("data-picture");
  drop = await drag(page, other, page.locator('.mode-switch [role=radio][aria-label^="Canvas"]'));
  await drop();
  await until(page, (i) => window.__mock.core.calls.some((x) => x.command === "set_liked" && x.args.imageId === i && x.args.liked === true), second);
}

export async function aPictureDraggedOntoTheAssistantIsAttached({ page, url }) {
  await openFilm(page, url);
  await until(page, () => document.querySelector(".batch .picture") !== null);
  const picture = page.locator(".batch .picture").first();
  const id = await picture.getAttribute("data-picture");
  const drop = await drag(page, picture, page.locator("[data-assistant] textarea"));
  await drop();
  const box = page.locator("[data-assistant] textarea");
  await box.click();
  await box.fill("What do you see?");
  await box.press("Enter");
  await until(page, () => window.__mock.core.calls.some((x) => x.command === "send_message"));
  const [sent] = await calls(page, "send_message");
  equal(JSON.stringify(sent.images).includes(id), true, JSON.stringify(sent.images));
}

export async function aPictureDraggedOntoTheReferenceTrayBecomesAReference({ page, url }) {
  await openFilm(page, url);
  await until(page, () => document.querySelector(".batch .picture") !== null && document.querySelector(".tray") !== null);
  const before = await page.locator(".tray .ref-tile").count();
  const picture = page.locator(".batch .picture").first();
  const id = await picture.getAttribute("data-picture");
  const drop = await drag(page, picture, page.locator(".tray"));
  await drop();
  await until(page, (n) => document.querySelectorAll(".tray .ref-tile").length === n + 1, before);
  const [sent] = await calls(page, "edit_references");
  equal(sent.op, { op: "add", source: "img:" + id });
}

// A click into the Brief while it is still on its way, as on a freshly started program.
async function clickIntoALateBrief(page, url) {
  await openFilm(page, url, HARBOUR, () => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = async (command, args) => (command === "get_brief" ? new Promise((ok) => setTimeout(() => ok(plain(command, args)), 400)) : plain(command, args));
  });
  await page.click("[data-row=film]");
  await page.waitForSelector(".brief-body");
  await page.click(".brief-body");
}

export async function textTypedAtOnceIntoTheBriefLandsWholeAndInOrder({ page, url }) {
  await clickIntoALateBrief(page, url);
  const typed = " Rain on the stones, boats at rest.";
  await page.keyboard.type(typed);
  await until(page, (t) => document.querySelector("[data-rich-text]")?.textContent.endsWith(t), typed);
  await page.keyboard.press("Escape");
  await becomes(async () => (await calls(page, "save_brief")).at(-1)?.text.trimEnd().endsWith(typed.trim()) ?? false, true);
}

export async function aViewersKeysAfterAClickOnTheBriefAreNotHeld({ page, url }) {
  await openFilm(page, url, HARBOUR, () => window.__mock.setRole("viewer", "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6"));
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("harbour town"));
  await page.click(".brief-body");
  await page.evaluate(() => ((window.__seen = []), window.addEventListener("keydown", (e) => window.__seen.push(e.defaultPrevented))));
  await page.keyboard.press("a");
  equal(await page.evaluate(() => window.__seen), [false]);
  equal(await page.$eval(".brief", (s) => s.dataset.editing), "false");
}

// Markdown typed before the editor is up goes in as typed Markdown does: "# " makes a heading.
export async function markdownTypedWhileTheBriefLoadsIsWrittenAsTypedMarkdown({ page, url }) {
  await clickIntoALateBrief(page, url);
  await page.keyboard.press("Enter");
  await page.keyboard.type("# Gulls");
  await until(page, () => [...document.querySelectorAll("[data-rich-text] h1")].some((h) => h.textContent === "Gulls"));
  await shot(page, "film-brief-early-markdown");
  await page.keyboard.press("Escape");
  await becomes(async () => (await calls(page, "save_brief")).at(-1)?.text.trimEnd().split("\n").at(-1) ?? null, "# Gulls");
}

// Leaving the Film tab by keyboard while the editor's script is still on its way lets the keys go.
export async function keysAreLetGoWhenTheFilmTabIsLeftBeforeTheEditorLoads({ page, url }) {
  let release = () => {};
  const late = new Promise((ok) => (release = ok));
  await page.route(/BriefEditor-[^/]*\.js$/, async (route) => (await late, route.continue()));
  await openFilm(page, url);
  await page.click("[data-row=film]");
  await page.waitForSelector(".brief[aria-busy=true] .brief-body");
  await page.click(".brief-body");
  await page.keyboard.press("Control+1");
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown !== "film");
  // Heard on the window after whatever holds keys: whether the page took each key.
  await page.evaluate(() => ((window.__seen = []), window.addEventListener("keydown", (e) => window.__seen.push(e.defaultPrevented), true)));
  await page.keyboard.press("a");
  await page.keyboard.press("b");
  equal(await page.evaluate(() => window.__seen), [false, false]);
  release();
}
