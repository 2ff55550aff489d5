import { equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const GARDEN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9";

async function home(page, url) {
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
}
const toast = (page, text) => until(page, (t) => document.querySelector("[role=status] .toast-text")?.textContent === t, text);
const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
// Changes the mock's data, then lets the core announce it the way it would.
const change = (page, fn, event) => page.evaluate(([fn, event]) => (new Function("core", fn)(window.__mock.core), window.__mock.inject([event])), [fn, event]);
const openMenuOf = async (page, id) => {
  await page.click(`.card[data-id="${id}"] button.options`);
  await until(page, () => document.querySelector("[role=menu]") !== null);
};

// ---- the page shell

export async function signingOutShowsSignInAndSigningInFadesTheAppIn({ page, url }) {
  await home(page, url);
  equal(await page.$eval("[data-gate]", (g) => g.className.includes("fade-in")), false, "no fade at start");
  await page.evaluate(() => window.__mock.setPhase("signed_out"));
  await until(page, () => document.querySelector("[data-gate=sign-in] h1")?.textContent === "Quorvella");
  await page.evaluate(() => window.__mock.setPhase("signed_in"));
  await until(page, () => document.querySelector("[data-gate=app]")?.classList.contains("fade-in"));
  // Signed in, ⌘, opens Settings.
  await page.keyboard.press("Control+Comma");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Settings"]') !== null);
}

// The renderer library is most of the page's script: the sign-in screen and home never load it; a
// film warms it. The scripts are seen as they are asked for (routing also keeps the cache out, so
// a chunk an earlier test loaded is asked for again).
export async function signInAndHomeLoadNoCanvasCodeAndAFilmWarmsIt({ page, url }) {
  const asked = [];
  // The film window's and Settings' chunks are held back until home is up: home must not need them.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/assets/**", async (route) => {
    const path = new URL(route.request().url()).pathname;
    asked.push(path);
    if (/\/assets\/(FilmPlace|Settings)-[^/]*\.js$/.test(path)) await held;
    await route.continue();
  });
  const canvas = () => asked.filter((p) => /\/assets\/canvas[-.]/.test(p));
  const editor = () => asked.filter((p) => /\/assets\/(BriefEditor|markdown)[-.]/.test(p));
  await home(page, url);
  await page.evaluate(() => window.__mock.setPhase("signed_out"));
  await until(page, () => document.querySelector("[data-gate=sign-in] h1")?.textContent === "Quorvella");
  await page.evaluate(() => window.__mock.setPhase("signed_in"));
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  equal(canvas(), [], "the canvas chunk on home");
  equal(editor(), [], "the editor's and the Markdown chunks on home");
  equal(asked.some((p) => /\/assets\/main-[^/]*\.js$/.test(p)), true, "the main chunk seen");
  release();
  await page.click(`.card[data-id="${HARBOUR}"]`);
  const started = Date.now();
  while (!canvas().some((p) => p.endsWith(".js"))) {
    if (Date.now() - started > 8_000) throw new Error("no canvas chunk after a film opened");
    await page.waitForTimeout(100);
  }
  equal(asked.some((p) => /\/assets\/FilmPlace-[^/]*\.js$/.test(p)), true, "the film window's own chunk seen");
  // The Brief's editor loads when the Film tab shows it, and the Brief is then read and shown.
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("[data-rich-text]")?.textContent.includes("harbour town"));
  equal(editor().some((p) => /\/assets\/BriefEditor-[^/]*\.js$/.test(p)), true, "the editor chunk seen");
  equal(await page.$$eval(".brief", (b) => b.length), 1, "one Brief");
  equal(await page.$eval(".brief h2", (h) => h.textContent), "Brief");
  await shot(page, "film-brief-loaded");
}

export async function aRefusalForAFilmNotOpenShowsOnceOnHomeWithItsName({ page, url }) {
  await home(page, url);
  await page.evaluate((id) => window.__mock.inject([{ type: "change_refused", project_id: id, text: "You can view this film", ids: ["img_1"] }]), HARBOUR);
  await toast(page, "Harbour Lights: You can view this film");
  await page.click("[role=status] [aria-label=Dismiss]");
  await page.waitForTimeout(300);
  equal(await page.$(".toast[role=status]"), null, "shown again");
}

export async function lostAccessAndAMoveToTrashCloseTheFilmWithTheirSentences({ page, url }) {
  await home(page, url);
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector("[data-screen=film] .film-name-text")?.textContent === "Harbour Lights");
  await change(page, "core.films[0].left = true;", { type: "access_ended", project_id: HARBOUR, name: "Harbour Lights" });
  await toast(page, "Harbour Lights is no longer shared with you.");
  await until(page, () => document.querySelector("[data-screen=home]") !== null);
  equal(await page.$(`.card[data-id="${HARBOUR}"]`), null, "the card stays");

  await page.click(`.card[data-id="${GARDEN}"]`);
  await until(page, () => document.querySelector("[data-screen=film] .film-name-text")?.textContent === "Garden Study");
  await change(page, `core.films[3].deleted_at = "2026-12-15 10:00:00"`, { type: "project_context_changed", project_id: GARDEN });
  await toast(page, "Garden Study was moved to Trash.");
  await until(page, () => document.querySelector("[data-screen=home]") !== null);
}

export async function heldKeysDoNotRepeatAndBackspaceDoesNotNavigate({ page, url }) {
  await home(page, url);
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener("keydown", (e) => window.__keys.push([e.key, e.defaultPrevented]));
  });
  await page.focus("body");
  for (let i = 0; i < 3; i++) await page.keyboard.down("l");
  await page.keyboard.up("l");
  for (let i = 0; i < 2; i++) await page.keyboard.down("Backspace");
  await page.keyboard.up("Backspace");
  equal(await page.evaluate(() => window.__keys), [["l", false], ["Backspace", true]]);

  await page.click("text=New project");
  await page.fill("[aria-label='Name the film']", "Held Enter");
  for (let i = 0; i < 4; i++) await page.keyboard.down("Enter");
  await page.keyboard.up("Enter");
  await page.waitForTimeout(200);
  equal(await calls(page, "create_project"), [{ name: "Held Enter" }]);
}

export async function flushSavesThenAnswersFlushed({ page, url }) {
  await home(page, url);
  await page.evaluate(() => window.__mock.inject([{ type: "flush" }]));
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "flushed"));
}

// ---- home

export async function noFilmsWithWorkspacesOffSaysProjectsAndFocusesTheName({ page, url }) {
  await home(page, url);
  await change(page, "core.films = []; core.workspacesOn = false;", { type: "workspaces_changed" });
  await until(page, () => document.querySelector("h1")?.textContent === "Projects");
  await until(page, () => document.activeElement?.getAttribute("aria-label") === "Name the film");
  equal(await page.$eval("button.primary:not([disabled])", (b) => b.textContent), "New project");
}

export async function aViewerOnlyWorkspaceHasNoNewProjectAndNoForm({ page, url }) {
  await home(page, url);
  await change(
    page,
    `core.films = []; core.workspaces = [{ id: "wsp_v", name: "Their Studio", role: "viewer", count: 1, kind: "team" }]; core.place = "wsp_v";`,
    { type: "workspaces_changed" },
  );
  await until(page, () => document.querySelector(".place-name")?.textContent === "Their Studio");
  await page.waitForTimeout(100);
  equal(await page.$$eval("button", (l) => l.filter((b) => b.textContent === "New project").length), 0);
  equal(await page.$("[aria-label='Name the film']"), null);
}

export async function aMakingFilmCannotBeDeletedFromItsCard({ page, url }) {
  await home(page, url);
  await change(
    page,
    `core.runs.push({ id: "run_1", project_id: "${HARBOUR}", scene_id: "scn_1", status: "running", created_at: "2026-12-15 11:00:00" });`,
    { type: "run_changed", project_id: HARBOUR },
  );
  await page.waitForTimeout(500);
  await openMenuOf(page, HARBOUR);
  equal(await page.$$eval("[role=menu] button", (l) => l.map((b) => b.textContent)), ["Open", "Rename", "Show in Files", "Delete…"]);
  equal(await page.$eval("[role=menu] button.danger", (b) => [b.textContent, b.disabled]), ["Delete…", true]);
}

export async function bringInLinesAndCountsWithSeparators({ page, url }) {
  await home(page, url);
  await change(
    page,
    `core.films[0].bring = { state: "missing", videos: 0, pictures: 2, changes: 0, done: 0, total: 0 };
     core.films[3].scenes = 1234;`,
    { type: "bring_in", project_id: "" },
  );
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"] [data-bring=missing]`)?.textContent === "2 pictures weren't on this computer", HARBOUR);
  await page.evaluate(() => window.__mock.inject([{ type: "workspaces_changed" }]));
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"] .card-meta`)?.textContent.startsWith("1,234 scenes · "), GARDEN);
}

export async function restoringTheLastTrashRowLeavesNothingInTrash({ page, url }) {
  await home(page, url);
  await page.evaluate(() => (window.__mock.core.films[1].deleted_at = "2026-12-14 09:00:00"));
  await page.click("text=Trash");
  await until(page, () => document.querySelector("[role=dialog] .trash-name")?.textContent === "The Long Winter");
  equal(await page.$eval("[role=dialog] .foot", (f) => f.textContent), "Gone for good 30 days after deleting.");
  await page.click("[role=dialog] >> text=Restore");
  await until(page, () => document.querySelector("[role=dialog] .empty")?.textContent === "Nothing in Trash.");
  equal((await calls(page, "restore_project")).length, 1);
}

export async function renameByEnterEscapeAndBlur({ page, url }) {
  await home(page, url);
  const rename = async (typed, end) => {
    await openMenuOf(page, HARBOUR);
    await page.click("[role=menu] >> text=Rename");
    await page.fill(`.card[data-id="${HARBOUR}"] input.card-name`, typed);
    await end();
    await until(page, (id) => document.querySelector(`.card[data-id="${id}"] input`) === null, HARBOUR);
  };
  await rename("Harbour Nights", () => page.keyboard.press("Enter"));
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"] .card-name`)?.textContent === "Harbour Nights", HARBOUR);
  await rename("Not this", () => page.keyboard.press("Escape"));
  await rename("Harbour Dawn", () => page.click("h1"));
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"] .card-name`)?.textContent === "Harbour Dawn", HARBOUR);
  equal(await calls(page, "rename_project"), [
    { projectId: HARBOUR, name: "Harbour Nights" },
    { projectId: HARBOUR, name: "Harbour Dawn" },
  ]);
}

export async function choosingAPlaceAndLeavingAFilmSharedWithYou({ page, url }) {
  const NIGHT = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8";
  await home(page, url);
  await page.click("h1 .place");
  equal(await page.$$eval("[role=menu] button", (l) => l.map((b) => b.querySelector(".menu-label").textContent)), [
    "North Studio",
    "Drafts",
    "Shared with you",
    "People in North Studio…",
    "New workspace…",
  ]);
  await page.click("[role=menu] >> text=Shared with you");
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"]`) !== null, NIGHT);
  equal(await calls(page, "set_workspace"), [{ workspaceId: null }]);
  equal(await page.textContent(`.card[data-id="${NIGHT}"] .card-meta > span:last-child`), "Ben's · Can view · 7 scenes · " + (await page.evaluate(() => {
    const d = Date.now() - Date.parse("2026-09-30T08:02:45Z");
    return Math.floor(d / 86_400_000) + "d ago";
  })));
  await openMenuOf(page, NIGHT);
  await page.click("[role=menu] >> text=Leave Night Market…");
  await until(page, () => document.querySelector("[role=alertdialog] h2")?.textContent === "Leave Night Market?");
  await page.click("[role=alertdialog] button.danger");
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"]`) === null, NIGHT);
  equal(await calls(page, "leave_film"), [{ projectId: NIGHT }]);
}

export async function showInFilesThatFailsSaysWhyAndWhereTheFolderIs({ page, url }) {
  await home(page, url);
  await page.evaluate(() => window.__mock.failNext("Failed to execute child process “xdg-open” (No such file or directory)", "show_project_in_finder"));
  await openMenuOf(page, HARBOUR);
  await page.click("[role=menu] >> text=Show in Files");
  const dir = await page.evaluate((id) => window.__mock.core.films.find((f) => f.id === id).dir, HARBOUR);
  const said = `Couldn't show the project in Files: Failed to execute child process “xdg-open” (No such file or directory). It's in ${dir}`;
  await until(page, (t) => [...document.querySelectorAll(".toast-text")].some((e) => e.textContent === t), said);
}
