// Menus, dialogs, the shortcut sheet and the start-up question, driven by keys only.
import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

async function home(page, url) {
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
}
// What has focus: a menu item's label, a button's label or text, or the field's label.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return el.querySelector?.(".menu-label")?.textContent ?? el.getAttribute("aria-label") ?? el.textContent;
  });
const focusedIn = (page, selector) => page.evaluate((s) => document.querySelector(s)?.contains(document.activeElement) ?? false, selector);
const press = async (page, ...keys) => {
  for (const k of keys) await page.keyboard.press(k);
};
// Harbour's menu opened from its options button by Enter, its first item focused.
async function openByKeys(page) {
  await page.focus(`.card[data-id="${HARBOUR}"] button.options`);
  await press(page, "Enter");
  await until(page, () => document.activeElement?.getAttribute("role") === "menuitem");
}
const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);

export async function aCardsMenuTakesFocusMovesByArrowsAndGivesFocusBackOnEscape({ page, url }) {
  await home(page, url);
  await openByKeys(page);
  equal(await page.$eval("[role=menu]", (m) => getComputedStyle(m).visibility), "visible");
  await becomes(() => focused(page), "Open");
  await press(page, "ArrowDown");
  await becomes(() => focused(page), "Rename");
  await press(page, "End");
  await becomes(() => focused(page), "Delete…");
  await press(page, "ArrowDown");
  await becomes(() => focused(page), "Open", "down from the last wraps to the first");
  await press(page, "ArrowUp");
  await becomes(() => focused(page), "Delete…", "up from the first wraps to the last");
  await press(page, "Home");
  await becomes(() => focused(page), "Open");
  // Tab never leaves the open menu for the page behind it.
  await press(page, "Tab", "Tab");
  await becomes(() => focusedIn(page, "[role=menu]"), true, "Tab left the menu");
  console.log(`     menu: ${await shot(page, "card-menu")}`);
  await press(page, "Escape");
  await until(page, () => document.querySelector("[role=menu]") === null);
  await becomes(() => focused(page), "Harbour Lights options");

  // Choosing by Enter runs the item.
  await press(page, "Enter");
  await until(page, () => document.activeElement?.getAttribute("role") === "menuitem");
  await press(page, "ArrowDown", "Enter");
  await until(page, (id) => document.querySelector(`.card[data-id="${id}"] input.card-name`) === document.activeElement, HARBOUR);
  await press(page, "Escape");
}

export async function thePlacesMenuOpensAndChoosesByKeys({ page, url }) {
  await home(page, url);
  await page.focus("button.place");
  await press(page, "Space");
  await until(page, () => document.activeElement?.closest("[role=menu]") !== null);
  await becomes(() => focused(page), "North Studio");
  await press(page, "ArrowDown");
  await becomes(() => focused(page), "Drafts");
  await press(page, "Enter");
  await until(page, () => document.querySelector(".place-name")?.textContent === "Drafts");
  await becomes(() => page.evaluate(() => document.activeElement?.className), "place", "focus went back to the place button");

  // The menu's last item opens the new-workspace dialog, which takes focus and gives it back.
  await press(page, "Enter");
  await until(page, () => document.activeElement?.closest("[role=menu]") !== null);
  await press(page, "End");
  await becomes(() => focused(page), "New workspace…");
  await press(page, "Enter");
  await until(page, () => document.activeElement?.getAttribute("aria-label") === "Name the workspace");
  await press(page, "Tab", "Tab", "Tab");
  await becomes(() => focusedIn(page, '[role=dialog][aria-label="New workspace"]'), true, "Tab left the dialog");
  await press(page, "Escape");
  await until(page, () => document.querySelector("[role=dialog]") === null);
  await becomes(() => page.evaluate(() => document.activeElement?.className), "place");
}

export async function aDialogTrapsTabAndClosesOnEscapeWhereverFocusIs({ page, url }) {
  await home(page, url);
  await page.evaluate(() => (window.__mock.core.films[1].deleted_at = "2026-12-14 09:00:00"));
  await page.focus("text=Trash");
  await press(page, "Enter");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Trash"] .trash-name') !== null);
  await becomes(() => focusedIn(page, "[role=dialog]"), true, "the dialog didn't take focus");
  for (let i = 0; i < 4; i++) {
    await press(page, i % 2 ? "Shift+Tab" : "Tab");
    await becomes(() => focusedIn(page, "[role=dialog]"), true, `Tab ${i + 1} left the dialog`);
  }
  // Focus lost to the page itself: Escape still closes, and focus goes back to the button.
  await page.evaluate(() => document.activeElement.blur());
  await press(page, "Escape");
  await until(page, () => document.querySelector("[role=dialog]") === null);
  await becomes(() => focused(page), "Trash");

  await press(page, "Control+Comma");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Settings"]') !== null);
  await page.evaluate(() => document.activeElement.blur());
  await press(page, "Escape");
  await until(page, () => document.querySelector("[role=dialog]") === null);
}

export async function aConfirmationIsAnsweredByKeys({ page, url }) {
  await home(page, url);
  await openByKeys(page);
  await press(page, "End", "Enter");
  await until(page, () => document.querySelector("[role=alertdialog]") !== null);
  await becomes(() => focused(page), "Delete");
  await press(page, "Tab");
  await becomes(() => focused(page), "Cancel");
  await press(page, "Tab");
  await becomes(() => focused(page), "Delete", "Tab walked out of the question");
  await press(page, "Escape");
  await until(page, () => document.querySelector("[role=alertdialog]") === null);
  equal(await calls(page, "delete_project"), []);
  await becomes(() => focused(page), "Harbour Lights options");
}

export async function theSheetWritesLinuxKeysAndIs720Wide({ page, url }) {
  await home(page, url);
  // Home has no canvas: the sheet stays shut.
  await press(page, "Control+Slash");
  await page.waitForTimeout(200);
  equal(await page.$('[role="dialog"][aria-label="Shortcuts"]'), null);
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await until(page, () => document.querySelector("[data-slot=canvas]:not([hidden]) .canvas-view")?.dataset.loaded === "yes");
  await press(page, "Control+Slash");
  await until(page, () => document.querySelector('[role="dialog"][aria-label="Shortcuts"]') !== null);
  const keys = await page.$$eval("[aria-label=Shortcuts] kbd", (l) => l.map((k) => k.textContent));
  equal(keys.filter((k) => /[⌘⌥⇧⌃↩⌫]/.test(k)), []);
  equal(keys.includes("Ctrl+Z · Ctrl+Shift+Z"), true, keys.join(" | "));
  equal(keys.includes("Ctrl+Alt+T"), true);
  equal(await page.$eval("[aria-label=Shortcuts]", (s) => s.getBoundingClientRect().width), 720);
  console.log(`     sheet: ${await shot(page, "shortcut-sheet")}`);
  const before = await focused(page);
  await press(page, "Tab", "Tab");
  await becomes(() => focused(page), before, "Tab walked behind the sheet");
  await press(page, "Escape");
  await until(page, () => document.querySelector('[role="dialog"]') === null);
}

export async function theStartAsksOnceToBringFilmsIn({ page, url }) {
  await home(page, url);
  equal(await page.$("[role=alertdialog]"), null, "asked though answered before");
  await page.evaluate(() => {
    window.__mock.core.bringAsked = null;
    window.__mock.setPhase("signed_out");
  });
  await until(page, () => document.querySelector("[data-gate=sign-in]") !== null);
  await page.evaluate(() => window.__mock.setPhase("signed_in"));
  await until(page, () => document.querySelector("[role=alertdialog]")?.getAttribute("aria-label") === "Bring your project into your account?");
  equal(
    await page.$eval("[role=alertdialog] p", (p) => p.textContent),
    "They'll be safe if this computer is lost, and open on any computer you sign in to. You can keep working while it happens.",
  );
  await becomes(() => focused(page), "Bring them in");
  console.log(`     question: ${await shot(page, "bring-question")}`);
  await press(page, "Escape");
  await until(page, () => document.querySelector("[role=alertdialog]") === null);
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "bring_answer"));
  equal(await calls(page, "bring_answer"), [{ yes: false }]);
  // Opening a film and coming back home asks nothing more.
  const asked = (await calls(page, "bring_ask")).length;
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector("[data-screen=film]") !== null);
  await page.click("text=All projects");
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.waitForTimeout(200);
  equal((await calls(page, "bring_ask")).length, asked);
}

// The film's own tips and labels: the go-to button, the panel and view switches, the Brief's tools.
export async function aFilmsTipsAndLabelsWriteLinuxKeys({ page, url }) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await home(page, url);
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null && document.querySelector(".mode-switch") !== null);
  const mac = /[⌘⌥⇧⌃]/;
  const shown = await page.evaluate(() => [
    document.body.innerText,
    ...[...document.querySelectorAll("[aria-label]")].map((e) => e.getAttribute("aria-label")),
  ]);
  equal(shown.filter((t) => mac.test(t)), []);
  equal(await page.$eval(".go-to kbd", (k) => k.textContent), "Ctrl+K");
  const tip = async (selector) => {
    await page.mouse.move(0, 0);
    await until(page, () => document.querySelector("[role=tooltip]") === null);
    await page.hover(selector);
    await until(page, () => document.querySelector("[role=tooltip]")?.style.visibility === "visible");
    return page.$eval("[role=tooltip]", (t) => t.textContent);
  };
  equal(await tip('.mode-switch [role=radio][aria-label^="Canvas"]'), "Canvas · Ctrl+E");
  equal(await tip('.sidebar-title [aria-label="Hide left panel"]'), "Hide left panelCtrl+\\");
  console.log(`     tip: ${await shot(page, "film-tip-linux-keys")}`);
}
