import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).length, command);
const view = (page) => page.$eval("main[data-screen=sign-in]", (m) => m.dataset.state);
const viewIs = (page, state) => until(page, (s) => document.querySelector("main[data-screen=sign-in]")?.dataset.state === s, state);
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

/** The sign-in screen, after `setup` ran on the mock (a function body with `mock` in scope). */
async function signIn(page, url, setup = "") {
  await page.goto(url);
  await until(page, () => window.__mock !== undefined && document.querySelector("[data-gate]") !== null);
  await page.evaluate((fn) => {
    new Function("mock", fn)(window.__mock);
    window.__mock.setPhase("signed_out");
  }, setup);
  await until(page, () => document.querySelector("main[data-screen=sign-in]") !== null);
}

async function home(page, url) {
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
}

// ---- the sign-in screen

export async function offlineDisablesBothWaysAndEnterStartsNothing({ page, url }) {
  await signIn(page, url, "mock.setOnline(false)");
  await viewIs(page, "offline");
  equal(await page.$$eval(".sign-in-view button", (bs) => bs.map((b) => [b.textContent, b.disabled])), [
    ["Sign in with Google", true],
    ["Use email and password", true],
  ]);
  equal(await text(page, ".sign-in-note"), "You're offline. Connect to sign in.");
  console.log(`     offline: ${await shot(page, "sign-in-offline")}`);
  await page.keyboard.press("Enter");
  await page.keyboard.press(" ");
  await page.waitForTimeout(200);
  equal(await calls(page, "sign_in"), 0, "offline Enter started a sign-in");
  // Back online, Enter with nothing focused starts the browser sign-in.
  await page.evaluate(() => window.__mock.setOnline(true));
  await viewIs(page, "idle");
  console.log(`     idle: ${await shot(page, "sign-in-idle")}`);
  await page.keyboard.press("Enter");
  await viewIs(page, "waiting");
  equal(await calls(page, "sign_in"), 1);
  // The browser's answer: the sign-in call ends and home fades in.
  await page.evaluate(() => window.__mock.finishSignIn());
  await until(page, () => document.querySelector("[data-gate=app]")?.classList.contains("fade-in"));
}

export async function escapeCancelsTheBrowserSignInAndLeavesTheForm({ page, url }) {
  await signIn(page, url);
  await page.click("text=Sign in with Google");
  await viewIs(page, "waiting");
  equal(await text(page, ".sign-in-waiting"), " Continue in your browser");
  console.log(`     waiting: ${await shot(page, "sign-in-waiting")}`);
  await page.click("text=Open the browser again");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "sign_in_reopen"));
  await page.keyboard.press("Escape");
  await viewIs(page, "idle");
  equal(await calls(page, "sign_in_cancel"), 1);

  await page.click("text=Use email and password");
  await viewIs(page, "password");
  await becomes(() => page.evaluate(() => document.activeElement?.getAttribute("type")), "email", "the e-mail field has focus");
  // An empty address or password focuses its field and sends nothing.
  await page.click("form.sign-in-form button[type=submit]");
  await page.fill("input[type=email]", "ada.park@example.com");
  await page.click("form.sign-in-form button[type=submit]");
  await becomes(() => page.evaluate(() => document.activeElement?.getAttribute("type")), "password");
  equal(await calls(page, "sign_in_password"), 0);
  console.log(`     password: ${await shot(page, "sign-in-password")}`);
  await page.keyboard.press("Escape");
  await viewIs(page, "idle");
}

export async function aWrongPasswordSaysSoUnderTheFormUntilTyping({ page, url }) {
  await signIn(page, url);
  await page.click("text=Use email and password");
  await page.fill("input[type=email]", "  ada.park@example.com ");
  await page.fill("input[type=password]", "wrong");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".sign-in-form [role=alert]")?.textContent === "That email or password isn't right.");
  const selected = () =>
    page.evaluate(() => {
      const f = document.activeElement;
      return f instanceof HTMLInputElement && f.type === "password" && f.selectionStart === 0 && f.selectionEnd === f.value.length;
    });
  await becomes(selected, true, "the password is selected");
  const sent = await page.evaluate(() => window.__mock.core.calls.filter((c) => c.command === "sign_in_password").map((c) => c.args));
  equal(sent, [{ email: "ada.park@example.com", password: "wrong" }]);
  await page.keyboard.type("secret");
  equal(await page.$(".sign-in-form [role=alert]"), null, "typing kept the error");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector("main[data-screen=home]") !== null);
}

export async function aRefusedAddressShowsAndTheFormReturnsToIt({ page, url }) {
  await signIn(page, url, 'mock.setRefused("kim@example.com")');
  await viewIs(page, "refused");
  equal(await text(page, ".sign-in-refused"), "kim@example.com can't use Quorvella yet.");
  equal(await page.$$eval(".sign-in-view button", (bs) => bs.map((b) => b.textContent)), ["Use another account", "Use email and password"]);
  console.log(`     refused: ${await shot(page, "sign-in-refused")}`);
  await page.click("text=Use email and password");
  await viewIs(page, "password");
  await page.fill("input[type=email]", "kim@example.com");
  await page.fill("input[type=password]", "secret");
  await page.keyboard.press("Enter");
  await viewIs(page, "refused");
  equal(await view(page), "refused");
  // The browser sign-in from there: refused again, for another address.
  await page.click("text=Use another account");
  await viewIs(page, "waiting");
  await page.evaluate(() => window.__mock.finishSignIn("lee@example.com"));
  await until(page, () => document.querySelector(".sign-in-refused")?.textContent === "lee@example.com can't use Quorvella yet.");
}

export async function settingsSaysHowThePersonSignedIn({ page, url }) {
  await signIn(page, url);
  await page.click("text=Use email and password");
  await viewIs(page, "password");
  await page.fill("input[type=email]", "ada.park@example.com");
  await page.fill("input[type=password]", "secret");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.keyboard.press("Control+Comma");
  await until(page, () => document.querySelector("[data-section=account] .settings-detail")?.textContent === "ada.park@example.com · Email and password");
}

// ---- the account menu and signing out

async function openAccountMenu(page) {
  await page.click("header .account");
  await until(page, () => document.querySelector('[role=menu][aria-label="Account"]') !== null);
  return page.$$eval('[role=menu] [role=menuitem]', (items) => items.map((i) => i.textContent));
}

export async function theAccountMenuAndSigningOutWithAndWithoutUnsentChanges({ page, url }) {
  await home(page, url);
  equal(await page.$eval("header .account", (b) => b.title), "Ada Park");
  const items = await openAccountMenu(page);
  // The sample data holds one film only on this computer.
  equal(items, ["SettingsCtrl+,", "Bring projects from this computer…", "Sign out"]);
  equal(await text(page, ".menu-person-email"), "ada.park@example.com");
  console.log(`     menu: ${await shot(page, "account-menu")}`);
  await page.click("text=Bring projects from this computer…");
  await until(page, () => document.querySelector("[role=alertdialog]")?.getAttribute("aria-label") === "Bring your project into your account?");
  await page.click("text=Not now");
  await until(page, () => document.querySelector("[role=alertdialog]") === null);

  await page.evaluate(() => window.__mock.setUnsaved(1234));
  await openAccountMenu(page);
  await page.click("text=Sign out");
  await until(page, () => document.querySelector("[role=alertdialog]") !== null);
  equal(await page.$eval("[role=alertdialog]", (d) => [d.getAttribute("aria-label"), d.querySelector("p").textContent]), [
    "1,234 changes aren't saved yet",
    "They stay on this computer and are saved the next time you sign in here.",
  ]);
  await page.click("[role=alertdialog] >> text=Cancel");
  await page.waitForTimeout(100);
  equal(await calls(page, "sign_out"), 0, "signed out though cancelled");

  await page.evaluate(() => window.__mock.setUnsaved(0));
  await openAccountMenu(page);
  await page.click("text=Sign out");
  await until(page, () => document.querySelector("main[data-screen=sign-in]") !== null);
  equal(await page.$("[role=alertdialog]"), null, "asked with nothing unsent");
}

// ---- the save line and the sync status

export async function theSaveLineOfflineAndSyncPokeOnFocus({ page, url }) {
  await home(page, url);
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector("[data-screen=film]") !== null);
  equal(await page.$(".save-line"), null, "a save line with nothing to say");
  await page.evaluate((id) => window.__mock.setSync({ state: "offline", pending: 3, projects: [id] }), HARBOUR);
  await until(page, () => document.querySelector(".save-line")?.dataset.state === "offline");
  equal(await page.$$eval(".save-line > span", (s) => s.map((x) => x.textContent)), ["Offline", "3 on this computer"]);
  await page.hover(".save-line");
  equal(
    await page.$eval(".save-note", (n) => n.textContent),
    "You're offline3 changes are kept on this computer and will be saved when you're back online. Generate needs a connection.",
  );
  console.log(`     save line: ${await shot(page, "save-line-offline")}`);
  // A gap in the events reads the status again.
  await page.evaluate(() => (window.__mock.core.account.sync = { state: "update", pending: 3, projects: [] }));
  await page.evaluate(() => window.__mock.inject([{ type: "run_changed", project_id: "x", seq: 1000 }]));
  await until(page, () => document.querySelector(".save-line")?.dataset.state === "update");
  equal(await text(page, ".save-line .save-label"), "Update to keep saving");
  await page.click(".save-line button");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "update_now"));

  const before = await page.evaluate(() => window.__mock.core.account.pokes);
  await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
  await until(page, (n) => window.__mock.core.account.pokes === n + 1, before);
}
