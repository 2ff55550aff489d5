import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const toast = (page, text) => until(page, (t) => document.querySelector("[role=status] .toast-text")?.textContent === t, text);

async function openGenerate(page, url) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector("[data-composer] textarea") !== null);
  await until(page, () => document.querySelectorAll(".batch").length > 0);
}

export async function theComposerGeneratesOnceAndTheBatchGoesThroughItsStates({ page, url }) {
  await openGenerate(page, url);
  await page.evaluate(() => window.__mock.holdRuns(true));
  const prompt = page.locator("[data-composer] textarea");
  await prompt.fill("A red boat at the pier, dawn");
  await until(page, () => !document.querySelector("button[title='Generate (Enter)']").disabled);
  await page.dblclick("button[title='Generate (Enter)']");
  await until(page, () => document.querySelector(".batch [data-run-status]")?.textContent === "Starting");
  equal((await calls(page, "generate")).length, 1);
  for (const word of ["Waiting", "Making", "Finishing"]) {
    await page.evaluate(() => window.__mock.stepRuns());
    await until(page, (w) => document.querySelector(".batch [data-run-status]")?.textContent === w, word);
  }
  await page.evaluate(() => window.__mock.stepRuns());
  await until(page, () => document.querySelector(".batch")?.dataset.status === "done" && document.querySelectorAll(".batch:first-child .picture").length > 0);
  await shot(page, "generate-batches");
}

const blocker = (page) => page.evaluate(() => document.querySelector("[data-blocker]")?.textContent ?? null);

export async function aLongPromptBlocksAndTheModelMenuShowsPrices({ page, url }) {
  await openGenerate(page, url);
  await page.click(".model-button");
  await until(page, () => document.querySelector("[role=menu]") !== null);
  await shot(page, "generate-model-menu");
  await page.click("[role=menu] button:has-text('Seedream 4.5')");
  await until(page, () => document.querySelector(".model-button")?.textContent === "Seedream 4.5");
  await page.locator("[data-composer] textarea").fill("x".repeat(5000));
  await until(page, () => document.querySelector("[data-blocker]")?.textContent === "Seedream 4.5 reads up to 4,000 characters");
  equal(await page.textContent("[data-counter]"), "5,000 / 4,000");
  equal(await page.$eval("button[title='Generate (Enter)']", (b) => b.disabled), true);
  await shot(page, "generate-blocker");
}

export async function aChangedPriceAsksAndAnOfflineRefusalStaysInTheStatusLine({ page, url }) {
  await openGenerate(page, url);
  await page.evaluate(() => window.__mock.changePrice(0.48));
  await page.locator("[data-composer] textarea").fill("Gulls over the breakwater");
  await until(page, () => !document.querySelector("button[title='Generate (Enter)']").disabled);
  await page.click("button[title='Generate (Enter)']");
  await until(page, () => document.querySelector("[role=alertdialog] h2")?.textContent === "The price changed to $0.48");
  await page.click("[role=alertdialog] button:has-text('Generate · $0.48')");
  await until(page, () => window.__mock.core.calls.filter((c) => c.command === "generate").length === 2);
  const presses = await calls(page, "generate");
  equal([presses[0].intentId === presses[1].intentId, presses[0].acceptPrice, presses[1].acceptPrice], [true, null, 0.48]);
  // A refusal that is a state: the status line says it, no toast.
  await page.evaluate(() => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = (command, args) => (command === "generate" ? Promise.reject("Offline. Generate when you're back online.") : plain(command, args));
  });
  await page.locator("[data-composer] textarea").fill("Gulls again");
  await until(page, () => !document.querySelector("button[title='Generate (Enter)']").disabled);
  await page.click("button[title='Generate (Enter)']");
  await until(page, () => document.querySelector("[data-composer-status]")?.textContent === "Offline. Generate when you're back online.");
  equal(await page.$(".toast-text"), null);
}

export async function clearThenUndoAndAPastedPictureBecomesAReference({ page, url }) {
  await openGenerate(page, url);
  const first = await page.getAttribute(".picture", "data-picture");
  await page.evaluate((id) => window.dispatchEvent(new CustomEvent("composer:focus", { detail: { pictureId: id } })), first);
  await until(page, () => document.querySelectorAll(".tray .ref-tile").length === 1);
  equal((await calls(page, "add_image_bytes")).length + (await calls(page, "add_images")).length, 0);
  const prompt = page.locator("[data-composer] textarea");
  await prompt.fill("Boats by @img1");
  await page.waitForTimeout(500);
  await page.click("button[title='Clear prompt and references']");
  await until(page, () => document.querySelectorAll(".tray .ref-tile").length === 0 && document.querySelector("[data-composer] textarea").value === "");
  await toast(page, "Cleared");
  await page.click(".toast button:has-text('Undo')");
  await until(page, () => document.querySelectorAll(".tray .ref-tile").length === 1 && document.querySelector("[data-composer] textarea").value === "Boats by @img1");
}

export async function typingWhileAPatchIsAnsweredLosesNothing({ page, url }) {
  await openGenerate(page, url);
  // Patches are answered only when the test lets them, so each answer arrives while the user types on.
  await page.evaluate(() => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    window.__held = [];
    window.__answered = 0;
    c.invoke = (command, args) =>
      command === "patch_generator"
        ? new Promise((ok) => window.__held.push(ok)).then(() => plain(command, args)).finally(() => (window.__answered += 1))
        : plain(command, args);
  });
  const prompt = page.locator("[data-composer] textarea");
  await prompt.click();
  const parts = ["A lighthouse", " in the fog,", " seen from the water"];
  // An answer let go, then a frame for the page to show it.
  const release = async (n) => {
    await page.evaluate((k) => window.__held[k - 1](), n);
    await until(page, (k) => window.__answered === k, n);
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  };
  await page.keyboard.type(parts[0]);
  for (let n = 1; n < parts.length; n++) {
    // The patch goes out once the typing rests; more is typed before its answer comes.
    await until(page, (k) => window.__held.length === k, n);
    await page.keyboard.type(parts[n]);
    await release(n);
    equal(await prompt.inputValue(), parts.slice(0, n + 1).join(""));
  }
  const text = parts.join("");
  await until(page, (k) => window.__held.length === k, parts.length);
  await release(parts.length);
  equal(await prompt.inputValue(), text);
  await until(page, (t) => window.__mock.core.work.of("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6").composer.state.settings.prompt === t, text);
}

export async function movingAndRemovingReferencesKeepsEveryTokenOnItsPicture({ page, url }) {
  await openGenerate(page, url);
  // Two pictures of this scene and one of the next.
  const ids = await page.evaluate(() => window.__mock.core.runs.filter((r) => r.project_id === "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6").flatMap((r) => r.images.map((i) => i.id)).slice(0, 3));
  for (const id of ids) {
    await page.evaluate((i) => window.dispatchEvent(new CustomEvent("composer:focus", { detail: { pictureId: i } })), id);
    await page.waitForTimeout(50);
  }
  await until(page, () => document.querySelectorAll(".tray .ref-tile").length === 3);
  const prompt = page.locator("[data-composer] textarea");
  await prompt.fill("@img1 holds @img2 near @img3");
  // The text ends in a token, so "@" offers references: Escape puts the offer away.
  await until(page, () => document.querySelector("[data-mentions]") !== null);
  await prompt.press("Escape");
  await page.waitForTimeout(450);
  const tile = (n) => page.locator(".tray .ref-tile").nth(n);
  // Reference 3 before 1: two moves left.
  await tile(2).hover();
  await tile(2).locator("[aria-label='Move left']").click();
  await until(page, () => document.querySelector("[data-composer] textarea").value === "@img1 holds @img3 near @img2");
  await tile(1).hover();
  await tile(1).locator("[aria-label='Move left']").click();
  await until(page, () => document.querySelector("[data-composer] textarea").value === "@img2 holds @img3 near @img1");
  await tile(1).hover();
  await tile(1).locator("[aria-label='Remove reference 2']").click();
  await until(page, () => document.querySelector("[data-composer] textarea").value === "img2 holds @img2 near @img1");
  await shot(page, "generate-tray");
}

export async function deletingABatchAsksAndUndoes({ page, url }) {
  await openGenerate(page, url);
  const runs = await page.$$eval(".batch", (b) => b.map((x) => x.dataset.run));
  await page.locator(".batch").first().hover();
  await page.locator(".batch").first().locator("button:has-text('Delete batch…')").click();
  await until(page, () => document.querySelector("[role=alertdialog] h2")?.textContent === "Delete this batch?");
  await shot(page, "generate-delete-question");
  await page.click("[role=alertdialog] button:has-text('Delete batch')");
  await until(page, (n) => document.querySelectorAll(".batch").length === n - 1, runs.length);
  await toast(page, "Deleted");
  await page.click(".toast button:has-text('Undo')");
  await until(page, (n) => document.querySelectorAll(".batch").length === n, runs.length);
  await page.click("[aria-label=Layout] button:has-text('Grid')");
  await page.click("button:has-text('Smaller')");
  await until(page, () => getComputedStyle(document.querySelector(".pictures")).gridTemplateColumns.split(" ").length === 5);
  await shot(page, "generate-grid");
}

/** Opens the viewer on a picture of a run made with a reference, comparing the two; answers the reference's picture. */
async function openComparing(page, url) {
  await openGenerate(page, url);
  const ref = await page.evaluate(async () => {
    const c = window.__mock.core;
    const film = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
    const ref = c.runs.find((r) => r.project_id === film).images[0].id;
    await c.invoke("edit_references", { projectId: film, op: { op: "add", source: "img:" + ref }, fromPanel: null });
    await c.invoke("patch_generator", { projectId: film, patch: { prompt: "The keeper again, closer" } });
    const scene = (await c.invoke("list_scenes", { projectId: film }))[0].id;
    await c.invoke("generate", { projectId: film, sceneId: scene, intentId: "i-v", acceptPrice: null });
    for (let i = 0; i < 4; i++) c.stepRuns();
    return ref;
  });
  await until(page, () => document.querySelector(".batch .batch-prompt")?.textContent === "The keeper again, closer" && document.querySelector(".batch .picture") !== null);
  await page.locator(".batch").first().locator(".picture").first().click();
  await until(page, () => document.querySelector("[data-viewer]") !== null);
  await page.keyboard.press("c");
  await until(page, () => document.querySelector(".viewer-compare img")?.naturalWidth > 0);
  return ref;
}

export async function theViewerStepsComparesAndMarks({ page, url }) {
  await openComparing(page, url);
  await shot(page, "viewer-compare");
  // Escape leaves the comparison first, then closes.
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector(".viewer-compare") === null && document.querySelector("[data-viewer]") !== null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector("[data-viewer]") === null);
  const count = await page.locator(".batch").last().locator(".picture").count();
  await page.locator(".batch").last().locator(".picture").last().click();
  await until(page, () => document.querySelector("[data-viewer]") !== null);
  equal(await page.textContent("[data-position]"), `${count} of ${count}`);
  await page.keyboard.press("ArrowRight");
  await page.waitForTimeout(100);
  equal(await page.textContent("[data-position]"), `${count} of ${count}`);
  await page.keyboard.press("ArrowLeft");
  await until(page, (n) => document.querySelector("[data-position]")?.textContent === `${n - 1} of ${n}`, count);
  await page.keyboard.press("i");
  await until(page, () => document.querySelector(".viewer-details") !== null);
  await shot(page, "viewer-details");
  // M on a scene picture opens the form.
  await page.keyboard.press("m");
  await until(page, () => document.querySelector("[data-mark-form]") !== null);
  await page.fill("[data-mark-form] input[list=mark-names]", "The Keeper");
  equal(await page.$$eval("[data-mark-form] p", (p) => p.map((x) => x.textContent)), ["This image is the character The Keeper", "@The Keeper will send this image."]);
  await shot(page, "viewer-mark-form");
  await page.click("[data-mark-form] button:has-text('Cancel')");
  await until(page, () => document.querySelector("[data-mark-form]") === null);
  // Reuse puts the run's prompt back and focuses the composer.
  await page.click(".viewer-details button:has-text('Reuse')");
  await until(page, () => document.querySelector("[data-viewer]") === null);
  await until(page, () => document.querySelector("[data-composer] textarea").value === "A lighthouse keeper at dusk, wide shot");
  await until(page, () => document.activeElement === document.querySelector("[data-composer] textarea"));
}

export async function thePickerAddsChosenPicturesAndTheTrayShowsTheModelsLimit({ page, url }) {
  await openGenerate(page, url);
  await page.click("[data-add-refs]");
  await until(page, () => document.querySelector("[data-picker]") !== null);
  await page.click(".picker-source:has-text('EVERYWHERE')");
  await until(page, () => document.querySelectorAll(".picker-tile").length >= 4);
  for (let i = 0; i < 4; i++) await page.locator(".picker-tile").nth(i).click();
  equal(await page.$$eval(".picker-tile.chosen", (t) => t.map((x) => x.getAttribute("aria-label"))), ["Selected 1", "Selected 2", "Selected 3", "Selected 4"]);
  await until(page, () => [...document.querySelectorAll(".picker-tile img")].filter((i) => i.complete && i.naturalWidth > 0).length >= 4);
  await shot(page, "generate-picker");
  await page.click(".picker-foot button:has-text('Add 4')");
  await until(page, () => document.querySelectorAll(".tray .ref-tile").length === 4);
  // FLUX.2 [dev] takes four: a fifth through "@" goes over its limit.
  await page.click(".model-button");
  await page.click("[role=menu] button:has-text('FLUX.2 [dev]')");
  await until(page, () => document.querySelector(".model-button")?.textContent === "FLUX.2 [dev]");
  await page.evaluate(() => {
    const c = window.__mock.core;
    const w = c.work.of("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6");
    const extra = c.runs.filter((r) => r.project_id === w.film.id).flatMap((r) => r.images).find((i) => !w.composer.state.settings.references.some((x) => x.source === "img:" + i.id));
    // Someone else puts a fifth reference in: the core refuses a fifth add, the tray still shows it.
    w.composer.send({ ...w.composer.state.settings, references: [...w.composer.state.settings.references, "img:" + extra.id] });
    c.emit("generator_changed", { project_id: w.film.id });
  });
  await until(page, () => document.querySelectorAll(".tray .ref-tile.over").length === 1);
  await until(page, () => document.querySelector("[data-blocker]")?.textContent === "1 reference over FLUX.2 [dev]'s limit of 4");
  equal(await page.getAttribute(".tray .ref-tile.over", "aria-label"), "Reference 5, over this model's limit");
  await shot(page, "generate-tray-over-limit");
  await page.click("button:has-text('Keep first 4')");
  await until(page, () => document.querySelectorAll(".tray .ref-tile").length === 4 && !document.querySelector("[data-blocker]"));
  // "@" offers the references and inserts a token.
  const prompt = page.locator("[data-composer] textarea");
  await prompt.click();
  await page.keyboard.type("A boat like @img");
  await until(page, () => document.querySelectorAll("[data-mentions] [role=option]").length === 4);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector("[data-composer] textarea").value === "A boat like @img2 ");
}

export async function mOnAnAssetsPictureLocksItAtOnceWhenItsVariantHasNone({ page, url }) {
  await openGenerate(page, url);
  await page.evaluate(async () => {
    const c = window.__mock.core;
    const film = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
    const mira = (await c.invoke("list_scenes", { projectId: film })).find((s) => s.kind === "asset");
    await c.invoke("add_images", { projectId: film, sceneId: mira.id, paths: ["/mock/Pictures/mira.png"], from: "computer" });
  });
  await page.click(".row:has-text('Mira')");
  await until(page, () => document.querySelector(".batch .picture") !== null);
  await page.locator(".batch .picture").first().click();
  await until(page, () => document.querySelector("[data-viewer]") !== null);
  await page.keyboard.press("m");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "lock_image"));
  equal(await page.$("[data-mark-form]"), null);
}

export async function choosingAModelMakesTheSettingsFitAndFlashesWhatChanged({ page, url }) {
  await openGenerate(page, url);
  // Nano Banana 2 at 0.5K, "auto" and 4 pictures, with a reference.
  await page.evaluate(async () => {
    const c = window.__mock.core;
    const film = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
    const ref = c.runs.find((r) => r.project_id === film).images[0].id;
    await c.invoke("send_to_generator", { projectId: film, settings: { prompt: "Gulls", model_id: "nano-banana-2", aspect: "auto", count: 4, references: ["img:" + ref], resolution: "0.5K" } });
  });
  await until(page, () => document.querySelector("select[aria-label=Aspect]")?.value === "auto" && document.querySelector(".resolutions .on")?.firstChild?.textContent === "0.5K");
  await page.click(".model-button");
  await page.click("[role=menu] button:has-text('Seedream 4.5')");
  await until(page, () => document.querySelector("select[aria-label=Aspect]")?.value === "16:9" && document.querySelector(".resolutions .on")?.firstChild?.textContent === "2K");
  equal(await page.evaluate(() => [document.querySelector("select[aria-label=Aspect]").classList.contains("flash"), document.querySelector(".resolutions").classList.contains("flash")]), [true, true]);
  await until(page, () => window.__mock.core.work.of("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6").composer.state.settings.resolution === "2K");
  // FLUX 3 makes one at a time.
  await page.click(".model-button");
  await page.click("[role=menu] button:has-text('FLUX 3')");
  await until(page, () => document.querySelector("select[aria-label=Count]")?.value === "1");
  equal(await page.$eval("select[aria-label=Count]", (s) => s.classList.contains("flash")), true);
}

export async function severalPicturesAreSavedInOneFolderUnderTheirOwnNames({ page, url }) {
  await openGenerate(page, url);
  await page.locator(".picture").nth(0).click({ modifiers: ["Shift"] });
  await page.locator(".picture").nth(1).click();
  await until(page, () => document.querySelector("[data-selection]")?.firstChild?.textContent === "2 selected");
  await page.click("[data-selection] button:has-text('Save images…')");
  await toast(page, "Saved 2 images in downloads");
  const saved = await calls(page, "export_image");
  equal(saved.map((a) => /^\/mock\/downloads\/a-lighthouse-keeper-at-dusk-wide-shot-[0-9a-f]{6}\.png$/.test(a.dest)), [true, true]);
}

export async function askOnABatchSendsItAsTheBatchAskedAbout({ page, url }) {
  await openGenerate(page, url);
  await page.evaluate(() => window.__mock.core.settings.keys.add("anthropic"));
  const run = await page.$eval(".batch", (b) => b.dataset.run);
  await page.locator(".batch").first().hover();
  await page.locator(".batch").first().locator(".batch-actions button:text-is('Ask')").click();
  await until(page, () => document.querySelector("[data-assistant-composer] [data-attachment] .attachment-name")?.textContent === "Batch");
  await shot(page, "assistant-composer-batch");
  // Dropped, it is not sent; asked again, it is, once.
  await page.click("[data-assistant-composer] button[aria-label='Remove Batch']");
  await until(page, () => document.querySelector("[data-send]")?.disabled === true);
  await page.locator(".batch").first().locator(".batch-actions button:text-is('Ask')").click();
  await until(page, () => document.querySelector("[data-send]")?.disabled === false);
  await page.click("[data-send]");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "send_message"));
  const sent = await calls(page, "send_message");
  equal(sent.map((m) => [m.batchRun, m.focusImage, m.videos]), [[run, null, []]]);
  await until(page, () => document.querySelector("[data-assistant-composer] [data-attachment]") === null);
}

export async function aWhileComparingAsksAboutBothPictures({ page, url }) {
  const ref = await openComparing(page, url);
  await page.evaluate(() => window.__mock.core.settings.keys.add("anthropic"));
  const shown = await page.$eval(".batch .picture", (p) => p.dataset.picture);
  await page.keyboard.press("a");
  await until(page, () => document.querySelector("[data-viewer]") === null);
  const chips = () => page.$$eval("[data-assistant-composer] [data-attachment] .attachment-name", (c) => c.map((x) => x.textContent));
  await until(page, () => document.querySelectorAll("[data-assistant-composer] [data-attachment]").length === 2);
  equal(await chips(), ["Discussing", "Compared"]);
  await shot(page, "assistant-composer-compared");
  await page.click("[data-send]");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "send_message"));
  const sent = await calls(page, "send_message");
  equal(sent.map((m) => [m.focusImage, m.images, m.uploads]), [[shown, [ref], []]]);
  await until(page, () => document.querySelector("[data-assistant-composer] [data-attachment]") === null);
}

export async function aDeletedPictureComesBackWithCtrlZAndVMakesItsVideo({ page, url }) {
  await openGenerate(page, url);
  const first = await page.$eval("[data-picture]", (e) => e.dataset.picture);
  await page.focus(`[data-picture="${first}"]`);
  await page.keyboard.press("Backspace");
  await until(page, () => document.querySelector("[role=alertdialog]")?.textContent.includes("Delete this image?"));
  await page.click("[role=alertdialog] button:has-text('Delete')");
  await toast(page, "Deleted");
  equal((await calls(page, "hide_images")).map((c) => c.imageIds), [[first]]);
  // ⌘Z takes the deletion back, also once the toast has gone.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Control+z");
  await becomes(async () => (await calls(page, "unhide_images")).map((c) => c.imageIds), [[first]]);
  await until(page, (id) => document.querySelector(`[data-picture="${id}"]`) !== null, first);
  // The picture's menu and keys: Ask (A), Make video (V).
  await page.click(`[data-picture="${first}"]`, { button: "right" });
  const labels = await page.$$eval("[role=menu] button .menu-label", (l) => l.map((x) => x.textContent));
  equal(labels.slice(3, 6), ["Reference", "Ask assistant", "Make video"]);
  await page.keyboard.press("Escape");
  await page.focus(`[data-picture="${first}"]`);
  await page.keyboard.press("v");
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "video");
  equal((await calls(page, "make_video_start")).map((c) => c.imageId), [first]);
}

/** Deletes the picture from Generate, asked first, and waits for the toast. */
async function deletePicture(page, id) {
  await page.focus(`[data-picture="${id}"]`);
  await page.keyboard.press("Backspace");
  await until(page, () => document.querySelector("[role=alertdialog]")?.textContent.includes("Delete this image?"));
  const asked = (await calls(page, "hide_images")).length;
  await page.click("[role=alertdialog] button:has-text('Delete')");
  await becomes(async () => (await calls(page, "hide_images")).length, asked + 1);
  await toast(page, "Deleted");
}

export async function aDeletionTakenBackByCtrlZOrItsToastIsTakenBackOnce({ page, url }) {
  await openGenerate(page, url);
  const [a, b] = await page.$$eval("[data-picture]", (l) => l.slice(0, 2).map((e) => e.dataset.picture));
  const unhidden = async () => (await calls(page, "unhide_images")).map((x) => x.imageIds);
  // The toast's Undo takes its step off the page's stack: the next Ctrl+Z takes the one before.
  await deletePicture(page, a);
  await deletePicture(page, b);
  await page.click("[role=status] >> text=Undo");
  await becomes(unhidden, [[b]]);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Control+z");
  await becomes(unhidden, [[b], [a]]);
  // Ctrl+Z takes the toast away with its step, well before its 5 s.
  await deletePicture(page, a);
  const shown = Date.now();
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Control+z");
  await becomes(unhidden, [[b], [a], [a]]);
  await until(page, () => document.querySelector("[role=status] .toast-text") === null);
  equal(Date.now() - shown < 4_000, true, "the toast went with its step");
}

export async function aSettingsChangeRenewsWhetherBatchesShowPrices({ page, url }) {
  await openGenerate(page, url);
  const run = await page.$eval(".batch", (b) => b.dataset.run);
  await page.evaluate((id) => window.__mock.setRunStatus(id, "failed"), run);
  const retry = page.locator(`.batch[data-run="${run}"] button:has-text('Retry')`);
  await until(page, (id) => /^Retry · \$/.test(document.querySelector(`.batch[data-run="${id}"] header`)?.textContent.match(/Retry[^A-Z]*/)?.[0] ?? ""), run);
  // Prices are turned off elsewhere: the batch's Retry drops its price.
  await page.evaluate(() => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = (command, args) => (command === "prices_shown" ? Promise.resolve(false) : plain(command, args));
    window.__mock.inject([{ type: "settings_changed" }]);
  });
  await until(page, (id) => [...document.querySelectorAll(`.batch[data-run="${id}"] button`)].some((b) => b.textContent === "Retry"), run);
  equal(await retry.textContent(), "Retry");
}

const pastePicture = (page) =>
  page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array([1, 2, 3])], "still.png", { type: "image/png" }));
    window.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
  });

export async function aPastedPictureBecomesAReferenceInGenerateAndOnTheVideoTab({ page, url }) {
  await openGenerate(page, url);
  const sent = (command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
  await pastePicture(page);
  await until(page, () => window.__mock.core.calls.some((x) => x.command === "edit_references"));
  equal((await sent("add_image_bytes"))[0].from, "pasted");
  const [edit] = await sent("edit_references");
  equal([edit.op.op, edit.op.source.startsWith("img:")], ["add", true]);

  // On the Video tab the pasted picture goes to the video composer's references.
  if (!(await page.$(".row[data-row=video]"))) await page.locator('.row[data-row=scene]:has(.code:text-is("S01")) .chevron').click();
  await page.locator(".row[data-row=video]").first().click();
  await until(page, () => document.querySelector("[data-video-composer] textarea") !== null);
  await pastePicture(page);
  await until(page, () =>
    window.__mock.core.calls.some((x) => x.command === "set_video_draft" && (x.args.draft?.references ?? x.args.settings?.references ?? []).some((r) => r.source?.startsWith("img:"))),
  );
  equal((await sent("add_image_bytes")).length, 2);
}

export async function aReferenceOpensFromTheDetailsAndEscapeStepsBack({ page, url }) {
  const ref = await openComparing(page, url);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector(".viewer-compare") === null);
  const made = await page.getAttribute("[data-viewer]", "data-image");
  await page.keyboard.press("i");
  await until(page, () => document.querySelector(".viewer-details .ref-tile") !== null);
  // C on a focused reference compares it; a click opens it.
  await page.focus(".viewer-details .ref-tile");
  await page.keyboard.press("c");
  await until(page, () => document.querySelector(".viewer-compare") !== null);
  await page.keyboard.press("Escape");
  await page.click(".viewer-details .ref-tile");
  await until(page, (id) => document.querySelector("[data-viewer]")?.dataset.image === id && !document.querySelector(".viewer-compare"), ref);
  // Escape steps back to the picture it was opened from, then closes.
  await page.keyboard.press("Escape");
  await until(page, (id) => document.querySelector("[data-viewer]")?.dataset.image === id, made);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector("[data-viewer]") === null);
}

export async function theSceneBlockerPointsAtTheFirstSceneRow({ page, url }) {
  await openGenerate(page, url);
  // The check says a scene is needed.
  await page.evaluate(() => {
    const answers = window.__mock.core.answers;
    const check = answers.check_settings;
    answers.check_settings = (a) => ({ ...check(a), blocker: { kind: "scene", text: "Open a scene first", index: null, keep: null } });
  });
  await page.locator("[data-composer] textarea").fill("Nets drying on the quay");
  await until(page, () => document.querySelector("[data-blocker]")?.textContent === "Open a scene first");
  await page.click("[data-blocker=scene]");
  await until(page, () => document.activeElement === document.querySelector(".sidebar [data-row=scene]"));
  equal(await page.evaluate(() => document.activeElement.textContent.startsWith("S01")), true);
}

export async function generateChecksAgainWhenTheSyncStateAndABringInMove({ page, url }) {
  await openGenerate(page, url);
  const prompt = page.locator("[data-composer] textarea");
  const generate = "button[title='Generate (Enter)']";
  await prompt.fill("Rain on the harbour wall");
  await until(page, (b) => !document.querySelector(b).disabled, generate);
  await page.evaluate(() => window.__mock.setSync({ state: "offline" }));
  await until(page, () => document.querySelector("[data-blocker]")?.textContent === "Offline. Generate when you're back online.");
  // Back online with nothing edited: the blocker goes and Generate works again.
  await page.evaluate(() => window.__mock.setSync({ state: "saved" }));
  await until(page, (b) => document.querySelector("[data-blocker]") === null && !document.querySelector(b).disabled, generate);
  // A film only on this computer: bringing it in changes the blocker without an edit.
  await page.click(".all-projects");
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9"]`);
  await until(page, () => document.querySelector("[data-composer] textarea") !== null);
  await page.locator("[data-composer] textarea").fill("A quiet garden");
  await until(page, () => document.querySelector("[data-blocker]")?.textContent === "Only on this computer. Bring it in to generate.");
  await page.click("[data-composer] .composer-status button:has-text('Bring in')");
  await until(page, () => document.querySelector("[data-blocker]")?.textContent === "Bringing in…");
}

export async function picturesChosenInThePickerShowUnderAddedAtOnce({ page, url }) {
  await openGenerate(page, url);
  await page.click("[data-add-refs]");
  await until(page, () => document.querySelector("[data-picker]") !== null);
  await page.click(".picker-source:has-text('Added')");
  const tiles = () => page.$$eval(".picker-tile", (t) => t.length);
  const before = await tiles();
  await page.click(".picker-drop button:has-text('Choose…')");
  await becomes(tiles, before + 1);
  equal(await page.$eval(".picker-source[aria-pressed=true]", (b) => b.textContent), "Added");
}

export async function theToastStandsAboveTheComposerAndTilesShowPicturesWhole({ page, url }) {
  await openGenerate(page, url);
  const first = await page.$eval("[data-picture]", (e) => e.dataset.picture);
  await page.focus(`[data-picture="${first}"]`);
  await page.keyboard.press("Backspace");
  await page.click("[role=alertdialog] button:has-text('Delete')");
  await toast(page, "Deleted");
  const [toastBox, composerBox] = await page.evaluate(() => [".toast", "[data-composer]"].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
  equal(toastBox.bottom <= composerBox.top, true, `the toast (${toastBox.bottom}) covers the composer (${composerBox.top})`);
  await shot(page, "generate-toast-above-composer");
  equal(await page.$eval(".picture img[data-sized]", (i) => getComputedStyle(i).objectFit), "contain");
  // The size buttons read in one order in Generate and on the Video tab.
  const sizes = () => page.$$eval("button", (b) => b.map((x) => x.textContent.trim()).filter((t) => t === "Smaller" || t === "Bigger"));
  equal(await sizes(), ["Smaller", "Bigger"]);
  if (!(await page.$(".row[data-row=video]"))) await page.locator('.row[data-row=scene]:has(.code:text-is("S01")) .chevron').click();
  await page.locator(".row[data-row=video]").first().click();
  await until(page, () => document.querySelector(".tab-view")?.dataset.shown === "video");
  await becomes(async () => (await page.$$eval(".tab-view[data-shown=video] button", (b) => b.map((x) => x.textContent.trim()).filter((t) => t === "Smaller" || t === "Bigger"))), ["Smaller", "Bigger"]);
}

export async function mOnABatchPictureDoesWhatTheMenuLineWithMSays({ page, url }) {
  await openGenerate(page, url);
  const hinted = async (sel) => {
    await page.click(sel, { button: "right" });
    const lines = await page.$$eval("[role=menu] button", (b) => b.map((x) => [x.querySelector(".menu-label")?.textContent, x.textContent]).filter(([l, t]) => t !== l && t.endsWith("M")).map(([l]) => l));
    await page.keyboard.press("Escape");
    return lines;
  };
  // A scene's picture: M marks it as an asset.
  equal(await hinted(".batch .picture"), ["Mark as asset…"]);
  await page.focus(".batch .picture");
  await page.keyboard.press("m");
  await until(page, () => document.querySelector("[data-mark-form]") !== null);
  await page.keyboard.press("Escape");
  // An asset's picture: M locks it, as its menu's "Lock as" line says.
  await page.evaluate(async () => {
    const c = window.__mock.core;
    const film = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
    const mira = (await c.invoke("list_scenes", { projectId: film })).find((s) => s.kind === "asset");
    await c.invoke("add_images", { projectId: film, sceneId: mira.id, paths: ["/mock/Pictures/mira.png"], from: "computer" });
  });
  await page.click(".row:has-text('Mira')");
  await until(page, () => document.querySelector(".batch .picture") !== null);
  equal(await hinted(".batch .picture"), ["Lock as Mira"]);
  await page.focus(".batch .picture");
  await page.keyboard.press("m");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "lock_image"));
  equal(await page.$("[data-mark-form]"), null);
}

/** The mock answers `command` `ms` late from now on. */
const answersLate = (page, command, ms) =>
  page.evaluate(([late, ms]) => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    c.invoke = (command, args) => (command === late ? new Promise((ok) => setTimeout(ok, ms)).then(() => plain(command, args)) : plain(command, args));
  }, [command, ms]);

/** The Generate view with `command` answering `ms` late and `text` typed into its prompt; the prompt. */
async function typedWhileLate(page, url, command, ms, text) {
  await openGenerate(page, url);
  await answersLate(page, command, ms);
  const prompt = page.locator("[data-composer] textarea");
  await prompt.click();
  await page.keyboard.type(text);
  return prompt;
}
const promptSaved = (page, text) => until(page, (t) => window.__mock.core.work.of("prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6").composer.state.settings.prompt === t, text);

// The settings change (a key saved, a sign-in) while the prompt is typed: the model list is read
// again and the field stays, with the focus, so the typing goes on into it.
export async function thePromptKeepsItsFieldAndTheFocusWhileTheModelsAreReadAgain({ page, url }) {
  const prompt = await typedWhileLate(page, url, "list_models", 500, "A keeper");
  await page.evaluate(() => window.__mock.core.emit("settings_changed", {}));
  await page.keyboard.type(" on the rock at dusk");
  equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Prompt");
  equal(await prompt.inputValue(), "A keeper on the rock at dusk");
  await promptSaved(page, "A keeper on the rock at dusk");
}

// The composer made again (the canvas and back) before its prompt's patch is answered shows what
// was typed, and typing on keeps it.
export async function aComposerMadeAgainBeforeItsPatchIsAnsweredKeepsTheTypedPrompt({ page, url }) {
  const prompt = await typedWhileLate(page, url, "patch_generator", 600, "The lamp room");
  await page.keyboard.press("Control+e");
  await until(page, () => document.querySelector("[data-slot=canvas]:not([hidden]) .canvas-view") !== null);
  await page.keyboard.press("Control+e");
  await until(page, () => document.querySelector("[data-composer] textarea") !== null);
  equal(await prompt.inputValue(), "The lamp room");
  await prompt.click();
  await page.keyboard.press("End");
  await page.keyboard.type(", at night");
  await promptSaved(page, "The lamp room, at night");
  await page.waitForTimeout(800);
  equal(await prompt.inputValue(), "The lamp room, at night");
}
