// The assistant panel and Settings against the mock: chats, live turns, cards, the composer.
import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const BOX = "[data-assistant-composer] textarea";

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const toast = (page, text) => until(page, (t) => document.querySelector("[role=status] .toast-text")?.textContent === t, text);
const chatOf = (page) => page.evaluate((f) => window.__mock.core.assistant.chats.get(f)?.[0]?.id ?? null, HARBOUR);
const mock = (page, fn, ...args) => page.evaluate(fn, ...args);

async function openFilm(page, url, before) {
  await page.setViewportSize({ width: 1320, height: 820 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  // The assistant's key is saved, so sends go through.
  await page.evaluate(() => window.__mock.core.settings.keys.add("anthropic"));
  if (before) await page.evaluate(before, HARBOUR);
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector("[data-assistant]") !== null && document.querySelector("[data-chat-title]") !== null);
}

async function send(page, text) {
  await page.fill(BOX, text);
  await page.press(BOX, "Enter");
}

/** Sends in a held turn and waits until the panel shows it running. */
async function heldTurn(page, text) {
  await mock(page, () => window.__mock.holdTurns(true));
  await until(page, () => document.querySelector("[data-assistant-composer] textarea") !== null);
  await send(page, text);
  await until(page, () => document.querySelector("[data-live-turn] [data-indicator]") !== null);
  return chatOf(page);
}

export async function aMessageStreamsAndEndsAsOneAssistantMessageWithWorkedFor({ page, url }) {
  await openFilm(page, url);
  const chat = await heldTurn(page, "Ideas for the opening?");
  equal((await calls(page, "send_message"))[0].screen, "S01 Opening open");
  equal(await page.textContent("[data-indicator]"), "Thinking");
  await mock(page, (c) => {
    const a = window.__mock.core.assistant;
    a.activity(c, "Reading the Brief");
    a.step(c, { id: "s1", icon: "book-open", title: "Read the Brief", detail: "2 scenes", state: "done" });
    a.step(c, { id: "s2", icon: "image", title: "Looked at S01", detail: null, state: "running" });
    a.delta(c, "Open **wide** on the harbour, then ");
    a.delta(c, "cut to the keeper's hands.");
  }, chat);
  await until(page, () => document.querySelector("[data-live-turn] [data-streamed]")?.textContent.trim() === "Open wide on the harbour, then cut to the keeper's hands.");
  equal(await page.textContent("[data-indicator]"), "Writing");
  equal(await page.$("[data-activity]"), null, "the first text clears the activity");
  await shot(page, "assistant-streaming");
  await mock(page, (c) => window.__mock.endTurn(c), chat);
  await until(page, () => document.querySelector(".finished-turn summary")?.textContent?.startsWith("Worked for ") && !document.querySelector("[data-live-turn]"));
  const roles = await page.$$eval("[data-role]", (els) => els.map((e) => e.dataset.role));
  equal(roles, ["user", "assistant"]);
  equal(await page.$$eval(".message.assistant strong", (els) => els.map((e) => e.textContent)), ["wide"]);
  equal(await page.$$eval("[data-step-state]", (els) => els.map((e) => e.dataset.stepState)), ["done", "done"]);
  await page.click(".finished-turn summary");
  await shot(page, "assistant-finished");
  // The simulated turn on its own runs to its end too.
  await mock(page, () => window.__mock.holdTurns(false));
  await send(page, "And the second scene?");
  await until(page, () => document.querySelectorAll("[data-role=assistant]").length === 2 && !document.querySelector("[data-live-turn]"));
}

export async function newChatOnlyFocusesAnEmptyNewChatAndMakesNoSecond({ page, url }) {
  await openFilm(page, url);
  // The menu opened and closed before the key: on a busy machine Escape could come before it.
  await page.click("[data-chat-title]");
  await until(page, () => document.querySelector(".chat-menu") !== null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector(".chat-menu") === null);
  // The popover gives the focus back to its button a moment after it has gone: a key before that
  // lost the focus it gave to that returning.
  await until(page, () => document.activeElement?.matches("[data-chat-title]"));
  await page.keyboard.press("Control+n");
  await until(page, () => document.activeElement?.matches("[data-assistant-composer] textarea"));
  equal((await calls(page, "create_chat")).length, 0, "an empty new chat only takes the focus");
  await mock(page, () => window.__mock.holdTurns(true));
  const chat = await heldTurn(page, "Hello");
  await mock(page, (c) => (window.__mock.core.assistant.delta(c, "Hi."), window.__mock.endTurn(c)), chat);
  await until(page, () => document.querySelectorAll("[data-role]").length === 2);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Control+n");
  await until(page, () => document.querySelector("[data-chat-title]")?.textContent === "New chat" && document.querySelectorAll("[data-role]").length === 0);
  await page.keyboard.press("Control+n");
  await page.keyboard.press("Control+n");
  await page.waitForTimeout(300);
  equal((await calls(page, "create_chat")).map((a) => a.kind), ["chat"]);
  // The chat menu: both chats, one named by its first words, and Rename in place.
  await page.click("[data-chat-title]");
  await until(page, () => document.querySelectorAll(".chat-menu .chat-choice").length === 2);
  equal(await page.$$eval(".chat-menu .chat-section", (els) => els.map((e) => e.textContent)), ["CHATS"]);
  await shot(page, "assistant-chat-menu");
  await page.fill(".chat-search", "zzz");
  await until(page, () => document.querySelector(".chat-none")?.textContent === "No chat matches");
  await page.fill(".chat-search", "Hello");
  await page.click(".chat-menu .chat-row button:has-text('Rename')");
  await page.fill(".chat-rename", "  Opening   ideas ");
  await page.keyboard.press("Enter");
  await page.fill(".chat-search", "");
  await until(page, () => [...document.querySelectorAll(".chat-menu .chat-choice")].some((b) => b.textContent === "Opening ideas"));
  equal((await calls(page, "rename_chat")).map((a) => a.title), ["  Opening   ideas "]);
  await page.click(".chat-menu .chat-choice:has-text('Opening ideas')");
  await until(page, () => document.querySelector("[data-chat-title]")?.textContent === "Opening ideas" && document.querySelectorAll("[data-role]").length === 2);
}

export async function aViewerCanReadButNotSendCreateOrChangeTheFilm({ page, url }) {
  await openFilm(page, url, async (film) => {
    const core = window.__mock.core;
    const [chat] = await core.invoke("list_chats", { projectId: film });
    core.assistant.seedCards(chat.id);
    core.setRole("viewer", film);
  });
  await until(page, () => document.querySelectorAll("[data-card]").length > 5);
  equal(await page.getAttribute(BOX, "placeholder"), "You can view this film.");
  equal(await page.$eval(BOX, (t) => t.disabled), true);
  equal(await page.$("[data-send]"), null);
  equal(await page.$("[aria-label='New chat']"), null);
  await page.keyboard.press("Control+n");
  await page.waitForTimeout(300);
  equal((await calls(page, "create_chat")).length, 0);
  const disabled = await page.$$eval("[data-card=unlike] button, [data-card=brief_updated] button:has-text('Undo'), [data-card=library_refused] button:has-text('Do it in Development'), [data-card=options] button", (els) => els.map((b) => b.disabled));
  equal(disabled.length > 3 && disabled.every(Boolean), true, "the cards that change the film are off");
  equal(await page.$$("[data-card=prompt] button:has-text('Use')"), []);
}

export async function aTurnEndingWithAnErrorFailsItsRunningStepsAndOffersRetry({ page, url }) {
  await openFilm(page, url);
  const chat = await heldTurn(page, "Make three prompts");
  await mock(page, (c) => {
    const a = window.__mock.core.assistant;
    a.step(c, { id: "s1", icon: "pen", title: "Drafting prompts", detail: null, state: "running" });
  }, chat);
  await until(page, () => document.querySelector("[data-live-turn] [data-step-state=running]") !== null);
  await mock(page, (c) => window.__mock.endTurn(c, { error_class: "provider", message: "The model provider is overloaded." }), chat);
  await until(page, () => document.querySelector("[data-notice=turn_error]") !== null && !document.querySelector("[data-live-turn]"));
  equal(await page.$$eval(".finished-turn [data-step-state]", (els) => els.map((e) => e.dataset.stepState)), ["failed"]);
  equal(await page.textContent("[data-notice=turn_error] button"), " Retry");
  await page.click("[data-notice=turn_error] button");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "retry_turn"));
  await until(page, () => document.querySelector("[data-live-turn] [data-indicator]") !== null);
}

export async function aResyncMidStreamRereadsBusyAndSeedsTheStepsFromTheOpenTurn({ page, url }) {
  await openFilm(page, url);
  const chat = await heldTurn(page, "Look at S01");
  // A step the page never heard of, then a gap in the events.
  await mock(page, (c) => window.__mock.core.assistant.running.get(c).steps.push({ id: "s9", icon: "eye", title: "Looked at S01", detail: null, state: "running" }), chat);
  const before = (await calls(page, "assistant_busy")).length;
  await mock(page, () => window.__mock.inject([{ type: "nothing", seq: 9000 }]));
  await until(page, (n) => window.__mock.core.calls.filter((c) => c.command === "assistant_busy").length > n, before);
  await until(page, () => document.querySelector("[data-live-turn] [data-step-state=running] .step-title")?.textContent === "Looked at S01");
  equal(await page.textContent("[data-indicator]"), "Thinking");
}

export async function fiveHundredDeltasWithinOneFrameRenderOnce({ page, url }) {
  await openFilm(page, url);
  const chat = await heldTurn(page, "Write a long treatment");
  await mock(page, (c) => window.__mock.core.assistant.delta(c, "Start. "), chat);
  await until(page, () => document.querySelector("[data-live-turn] [data-streamed]")?.textContent.trim() === "Start.");
  const renders = () => page.$eval("[data-live-turn] [data-streamed]", (e) => Number(e.dataset.renders));
  const first = await renders();
  await page.clock.install();
  await mock(page, (c) => {
    const a = window.__mock.core.assistant;
    for (let i = 0; i < 500; i++) a.delta(c, "word" + i + " ");
  }, chat);
  // Every delta arrives (each in its own task), then one frame shows them all.
  await page.clock.runFor(5);
  await page.clock.runFor(40);
  equal(await page.$eval("[data-live-turn] [data-streamed]", (e) => e.textContent.includes("word499")), true, "all 500 shown");
  equal((await renders()) - first, 1, "one render for 500 deltas");
}

export async function aFailedSendKeepsTheTextAndSaysWhy({ page, url }) {
  await openFilm(page, url);
  await until(page, () => document.querySelector("[data-assistant-composer] textarea") !== null);
  await mock(page, () => window.__mock.failNext("Your data is busy. Try again in a moment.", "send_message"));
  await send(page, "Keep this text");
  await toast(page, "Your data is busy. Try again in a moment.");
  equal(await page.inputValue(BOX), "Keep this text");
  await until(page, () => document.querySelector("[data-send]") !== null && document.querySelector("[data-stop]") === null);
  // The core's own refusal reads the same way.
  await mock(page, () => window.__mock.core.settings.keys.delete("anthropic"));
  await page.click("[data-send]");
  await toast(page, "No Anthropic API key for claude-fable-5-1. Open Settings → Assistant, add an Anthropic key, then try again.");
  equal(await page.inputValue(BOX), "Keep this text");
}

export async function rawHtmlInAssistantTextShowsAsTextAndItsLinksNeverNavigate({ page, url }) {
  await openFilm(page, url);
  await mock(page, () => {
    window.__pwned = 0;
    window.__mock.core.assistant.reply = 'Look <img src=x onerror="window.__pwned=1"> [run](javascript:window.__pwned=2) and [docs](https://example.com/docs)';
  });
  await until(page, () => document.querySelector("[data-assistant-composer] textarea") !== null);
  await send(page, "Show me");
  await until(page, () => document.querySelector(".message.assistant") !== null);
  const text = await page.textContent(".message.assistant .assistant-text");
  equal(text.includes('<img src=x onerror="window.__pwned=1">') && text.includes("[run](javascript:window.__pwned=2)"), true, text);
  equal(await page.$$(".message.assistant img, .message.assistant a[href]"), []);
  const at = page.url();
  await page.click(".message.assistant a[data-link]");
  await page.waitForTimeout(200);
  equal([page.url(), await page.evaluate(() => window.__pwned)], [at, 0]);
}

export async function everyCardKindAndItsCommand({ page, url }) {
  await openFilm(page, url, async (film) => {
    const core = window.__mock.core;
    const [chat] = await core.invoke("list_chats", { projectId: film });
    core.assistant.seedCards(chat.id);
  });
  await page.setViewportSize({ width: 1320, height: 1500 });
  await until(page, () => document.querySelectorAll("[data-card]").length >= 8);
  await page.$eval("[data-messages]", (el) => (el.scrollTop = 0));
  await page.waitForTimeout(200);
  await shot(page, "assistant-cards-1");
  await page.$eval("[data-messages]", (el) => (el.scrollTop = el.scrollHeight));
  await page.waitForTimeout(200);
  await shot(page, "assistant-cards-2");
  await page.$eval("[data-messages]", (el) => (el.scrollTop = 0));
  await until(page, () => document.querySelector("[data-card=options]") !== null);

  await page.click("[data-card=unlike] button:has-text('Unlike')");
  await until(page, () => document.querySelector("[data-card=unlike] .chat-card-done")?.textContent === "Unliked");
  equal((await calls(page, "set_liked"))[0].liked, false);
  await page.click("[data-card=brief_updated] button:has-text('Undo')");
  await until(page, () => document.querySelector("[data-card=brief_updated] .chat-card-done")?.textContent === "Undone");
  await page.click("[data-card=prompt] button:has-text('Use')");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "send_to_generator"));
  await page.click("[data-card=options] button:has-text('Wide harbour')");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "send_message" && c.args.text === "Selected: Wide harbour"));
  await until(page, () => document.querySelector("[data-card=options] button[aria-pressed=true]")?.textContent.includes("Wide harbour"));
  await until(page, () => !document.querySelector("[data-live-turn]"));
  await page.click("[data-card=library_refused] button:has-text('Do it in Development')");
  await until(page, () => document.querySelector("[data-chat-title]")?.textContent === "Rename the asset Mira to Mirabel");
  equal((await calls(page, "continue_in_development")).length, 1);
}

export async function aRunTheAssistantPreparedWaitsForGenerateOrCancel({ page, url }) {
  await openFilm(page, url);
  const scene = await page.evaluate((f) => window.__mock.core.work.of(f).scenes[0].id, HARBOUR);
  const [one, two] = await page.evaluate(
    ([f, s]) => [window.__mock.core.assistant.prepareRun(f, s, 0.24).id, window.__mock.core.assistant.prepareRun(f, s, 0.5).id],
    [HARBOUR, scene],
  );
  await until(page, () => document.querySelectorAll("[data-ready] .chat-card-title").length === 2);
  const labels = await page.$$eval("[data-ready] button.primary", (els) => els.map((e) => e.textContent));
  equal(labels, ["Generate · $0.24", "Generate · $0.50"]);
  await shot(page, "assistant-ready-to-generate");
  await page.click(`[data-ready="${two}"] button:has-text('Cancel')`);
  await until(page, (id) => document.querySelector(`[data-ready="${id}"]`)?.dataset.readyState === "Declined", two);
  await page.click(`[data-ready="${one}"] button.primary`);
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "confirm_run"));
  equal((await calls(page, "confirm_run"))[0].runId, one);
}

export async function theComposerTakesAttachmentsAndStops({ page, url }) {
  await openFilm(page, url);
  await until(page, () => document.querySelector("[data-assistant-composer] textarea") !== null);
  await page.click("[data-assistant-composer] button[aria-label=Attach]");
  await page.click("[role=menu] button:has-text('Files or photos')");
  await until(page, () => document.querySelectorAll("[data-attachment]").length === 1);
  await page.click("[data-assistant-composer] button[aria-label=Attach]");
  await page.click("[role=menu] button:has-text('Images from this film')");
  await page.click("[role=dialog] .chooser-pictures button >> nth=0");
  await until(page, () => document.querySelectorAll("[data-attachment]").length === 2);
  // A pasted picture goes as bytes, "Pasted image".
  await page.focus(BOX);
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: "image/png" }));
    document.querySelector("[data-assistant-composer] textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await until(page, () => document.querySelectorAll("[data-attachment]").length === 3);
  equal((await calls(page, "add_image_bytes"))[0].name, "Pasted image");
  await page.fill(BOX, "What do these have in common?\nThe light, maybe?");
  await shot(page, "assistant-composer-attachments");
  await mock(page, () => window.__mock.holdTurns(true));
  await page.press(BOX, "Enter");
  await until(page, () => document.querySelector("[data-stop]") !== null && document.querySelectorAll("[data-attachment]").length === 0);
  const sent = (await calls(page, "send_message"))[0];
  equal([sent.files.length, sent.images.length, sent.uploads.length, sent.text], [1, 2, 0, "What do these have in common?\nThe light, maybe?"]);
  await page.click("[data-stop]");
  await until(page, () => document.querySelector("[data-send]") !== null && !document.querySelector("[data-live-turn]"));
  equal((await calls(page, "interrupt")).length, 1);
}

// ---- Settings

async function openSettings(page, url, before) {
  await page.setViewportSize({ width: 1320, height: 1000 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  if (before) await page.evaluate(before);
  await page.keyboard.press("Control+Comma");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Settings"] [data-key-status]') !== null && document.querySelector("[data-section=limits]") !== null);
}

const status = (page) => page.textContent("[data-key-status]");

export async function settingsShowsItsSixSectionsInOrder({ page, url }) {
  await openSettings(page, url);
  const sections = await page.$$eval("[role=dialog] [data-section]", (els) => els.map((e) => e.dataset.section));
  equal(sections, ["account", "generating", "assistant", "images", "limits", "logs"]);
  equal(await status(page), "Add an Anthropic API key to use claude-fable-5-1. The assistant will explain this if you try to send before adding one.");
  equal(await page.textContent("[data-usage]"), "Estimated API use this month: $0.421 (no limit).");
  await shot(page, "settings");
  await page.click("[role=dialog] button:has-text('Show logs')");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "show_logs"));
}

export async function oneReadyStudioHidesGenerating({ page, url }) {
  await openSettings(page, url, () => (window.__mock.core.settings.routing.studio.providers[1].ready = false));
  equal(await page.$("[data-section=generating]"), null);
}

export async function aLimitSendsOnlyAFiniteDecimalOfZeroOrMore({ page, url }) {
  await openSettings(page, url);
  const field = "[data-limit=session_budget_usd] input";
  for (const text of ["abc", "", "Infinity", "1e999", "-1"]) {
    await page.fill(field, text);
    await page.press(field, "Enter");
    await until(page, () => document.querySelector("[data-limit=session_budget_usd] input").value === "5");
  }
  equal((await calls(page, "set_setting")).length, 0);
  await page.fill(field, " 2.5 ");
  await page.press(field, "Enter");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "set_setting"));
  equal(await calls(page, "set_setting"), [{ key: "session_budget_usd", value: "2.5" }]);
  // The core's value changes: the field follows it.
  await page.evaluate(() => window.__mock.core.invoke("set_setting", { key: "session_budget_usd", value: "7" }));
  await until(page, () => document.querySelector("[data-limit=session_budget_usd] input").value === "7");
}

export async function geminiSelectsItsFlashModelAndRemovingTheKeyAsksForOneAgain({ page, url }) {
  await openSettings(page, url);
  await page.selectOption("[role=dialog] select[aria-label=Provider]", "google");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "select_assistant_model"));
  equal((await calls(page, "select_assistant_model"))[0], { chatId: null, provider: "google", modelId: "gemini-3.8-flash" });
  await until(page, () => document.querySelector("[data-key-status]")?.textContent.startsWith("Add a Gemini API key to use gemini-3.8-flash."));
  await page.fill("[role=dialog] input[placeholder='Gemini API key']", "  gm-key  ");
  await page.click("[role=dialog] button:has-text('Save key')");
  await until(page, () => document.querySelector("[data-key-status]")?.textContent === "Gemini API key saved in the keyring.");
  equal(await page.inputValue("[role=dialog] input[placeholder='Gemini API key']"), "", "the key leaves the field once saved");
  await shot(page, "settings-key-saved");
  await page.click("[role=dialog] button:has-text('Remove')");
  await until(page, () => document.querySelector("[data-key-status]")?.textContent.startsWith("Add a Gemini API key"));
  equal((await calls(page, "set_assistant_key")).map((a) => a.key), ["  gm-key  ", ""]);
  await shot(page, "settings-key-missing");
  // The keyring refused the key at start.
  await page.evaluate(() => {
    window.__mock.core.settings.refusedKeys.add("google");
    return window.__mock.core.invoke("set_setting", { key: "display_name", value: "Ada" });
  });
  await until(page, () => document.querySelector("[data-key-status]")?.textContent === "The keyring didn't let Quorvella read the Gemini API key. Allow access, then restart the app or save the key again.");
  await shot(page, "settings-key-refused");
}

export async function aLateMadeByAnswerIsDropped({ page, url }) {
  await openSettings(page, url, () => {
    const c = window.__mock.core;
    const plain = c.invoke.bind(c);
    let first = true;
    c.invoke = (command, args) => {
      if (command !== "set_studio_routing" || !first) return plain(command, args);
      first = false;
      return new Promise((ok) => setTimeout(ok, 600)).then(() => plain(command, args));
    };
  });
  const select = "[data-section=generating] select";
  await page.selectOption(select, "magnific");
  await page.selectOption(select, "fal");
  await until(page, () => window.__mock.core.calls.filter((c) => c.command === "set_studio_routing").length === 2);
  await page.waitForTimeout(900);
  equal(await page.inputValue(select), "fal");
}

export async function thePictureKeySavesAndClosingReturnsTheFocus({ page, url }) {
  await page.setViewportSize({ width: 1320, height: 1000 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.evaluate(() => (window.__mock.core.settings.keyringRefusedFal = true));
  const opener = "button.account";
  await page.click(opener);
  await page.click("[role=menu] button:has-text('Settings')");
  await until(page, () => document.querySelector("[data-section=images]") !== null);
  equal(await page.textContent("[data-section=images] .settings-error"), "The keyring didn't let Quorvella read your key. Allow it when asked, or paste the key again.");
  await page.fill("[data-section=images] input", "  fal-key ");
  await page.click("[data-section=images] button:has-text('Save')");
  await until(page, () => document.querySelector("[data-section=images] input")?.placeholder === "Key saved in the keyring");
  equal((await calls(page, "set_fal_key"))[0].key, "fal-key");
  equal(await page.$("[data-section=images] .settings-error"), null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Settings"]') === null);
  await until(page, (sel) => document.activeElement?.matches(sel), opener);
}

export async function thePanelKeepsAWidthPerModeFallingBackToTheOneWidth({ page, url }) {
  await page.addInitScript(() => (window.__mockSetup = (m) => m.core.view.set("quorvella.pane.assistant", [420, 1])));
  await openFilm(page, url);
  const width = () => page.$eval("[data-assistant]", (a) => Math.round(a.getBoundingClientRect().width));
  await until(page, () => document.querySelector("[data-assistant]") !== null);
  equal(await width(), 420);
  await page.focus(".assistant-resizer");
  await page.keyboard.press("ArrowLeft");
  await until(page, () => Math.round(document.querySelector("[data-assistant]").getBoundingClientRect().width) === 440);
  await becomes(() => page.evaluate(() => window.__mock.core.view.get("quorvella.pane.assistant.generate")?.[0]), 440);
  // On the canvas the panel has its own width, the one width until it is changed there.
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await page.keyboard.press("Control+j");
  await until(page, () => document.querySelector("[data-assistant]") !== null);
  equal(await width(), 420);
  await page.click('[role=radio][aria-label="Generate · Ctrl+E"]');
  await until(page, () => Math.round(document.querySelector("[data-assistant]")?.getBoundingClientRect().width) === 440);
}
