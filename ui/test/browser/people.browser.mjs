// Sharing, presence and the bell against the mock. The tests that drive page.clock install it
// for the whole browser context; it keeps time flowing unless a test pauses it, and each test
// that pauses resumes it before it ends.
import { becomes, equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const NIGHT = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8";

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const inject = (page, events) => page.evaluate((e) => window.__mock.inject(e), events);
const person = (n, more = {}) => ({ user_id: "usr_" + n, name: n[0].toUpperCase() + n.slice(1) + " Doe", photo_url: null, colour: n.length % 6, tab: null, place: null, ...more });

async function openFilm(page, url, film = HARBOUR) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  if (film === NIGHT) {
    // Films shared with the user live in the "Shared with you" place.
    await page.evaluate(() => ((window.__mock.core.place = "shared"), window.__mock.inject([{ type: "workspaces_changed" }])));
    await until(page, (id) => document.querySelector(`.card[data-id="${id}"]`) !== null, film);
  }
  await page.click(`.card[data-id="${film}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
}

async function openShare(page) {
  await page.click("button.share");
  await until(page, () => document.querySelector('[role=dialog][aria-label="Share"] .people-list') !== null);
}
const rows = (page) => page.$$eval(".share-popover .person:not(.workspace-row)", (l) => l.map((r) => r.textContent));
const faces = (page) => page.$$eval(".presence .here-face", (l) => l.map((f) => [f.dataset.user, f.disabled]));

// ---- sharing

export async function theOwnersPopoverListsThePeopleAndSaysThatsYouWithoutSending({ page, url }) {
  await openFilm(page, url);
  await openShare(page);
  equal(await page.$eval(".share-popover .workspace-row .person-text", (r) => r.textContent), "Everyone in North Studio · 3 people · their workspace access");
  equal(await page.$eval(".share-popover .people-heading", (r) => r.textContent), "ONLY THIS FILM");
  equal(await rows(page), [
    "AAda Park (you)ada.park@example.comOwner",
    "DDev RamanCan edit in North StudioFull access ▾",
    "BBen OrtizCan view in North StudioCan edit ▾",
    "✉fay.lind@example.comInvitedCan view ▾",
  ]);
  // Ben is a workspace viewer: only roles above that are offered.
  await page.click('[aria-label="Access of Ben Ortiz"]');
  equal(await page.$$eval("[role=menu] button", (l) => l.map((b) => b.querySelector(".menu-label").textContent)), ["Full access", "Can edit", "Remove"]);
  await page.keyboard.press("Escape");
  await page.fill("[aria-label='Add people by name or email']", "ada.park@example.com");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".share-popover .field-error")?.textContent === "That's you.");
  await page.fill("[aria-label='Add people by name or email']", "Ben Ortiz");
  await page.click(".share-popover .invite button.primary");
  await until(page, () => document.querySelector(".share-popover .field-error")?.textContent === "That isn't an email address");
  await page.fill("[aria-label='Add people by name or email']", "fay.lind@example.com");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".share-popover .field-error")?.textContent === "fay.lind@example.com is already invited.");
  await page.fill("[aria-label='Add people by name or email']", "ben.ortiz@example.com");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector(".share-popover .field-error")?.textContent === "Ben is already in this film, with Can edit.");
  equal(await calls(page, "invite_member"), []);
  await shot(page, "share-owner");
}

export async function typingSearchesAfterThePauseAndEnterInvitesTheOneSuggestion({ page, url }) {
  await openFilm(page, url);
  await openShare(page);
  await page.type("[aria-label='Add people by name or email']", "chl", { delay: 30 });
  await until(page, () => document.querySelectorAll(".share-popover .suggestions li").length === 1);
  // One search, after the last key: the earlier keys came within 120 ms of each other.
  equal((await calls(page, "people_search")).map((a) => a.q), ["chl"]);
  await page.selectOption(".share-popover select", "viewer");
  await page.keyboard.press("Enter");
  await until(page, () => [...document.querySelectorAll(".share-popover .person-name")].some((n) => n.textContent === "Chloe Wu"));
  equal(await calls(page, "invite_member"), [{ projectId: HARBOUR, email: "chloe.wu@example.com", role: "viewer" }]);
  equal(await page.$eval("[aria-label='Add people by name or email']", (i) => i.value), "");
}

export async function anAdminHasNoMenuOnAnotherAdminAndAnOwnerHas({ page, url }) {
  await openFilm(page, url);
  await openShare(page);
  equal((await page.$$('[aria-label="Access of Dev Raman"]')).length, 1, "the owner's menu");
  await page.keyboard.press("Escape");
  await page.evaluate((id) => window.__mock.setRole("admin", id), HARBOUR);
  await inject(page, [{ type: "project_context_changed", project_id: HARBOUR }]);
  await openShare(page);
  await until(page, () => document.querySelector(".share-popover .person .role")?.textContent === "Full access ▾");
  equal((await page.$$('[aria-label="Access of Dev Raman"]')).length, 0, "the admin's menu");
  equal(await page.$eval('.share-popover .person[data-email="dev.raman@example.com"] .role', (r) => r.textContent), "Full access");
  // An admin gives only Can edit and Can view.
  equal(await page.$$eval(".share-popover select option", (l) => l.map((o) => o.textContent)), ["Can edit", "Can view"]);
}

export async function aFailedRoleChangePutsTheListBackAndSaysWhyInThePopover({ page, url }) {
  await openFilm(page, url);
  await openShare(page);
  await page.click('[aria-label="Access of Ben Ortiz"]');
  await page.evaluate(() => window.__mock.failNext("Couldn't change it. Try again.", "set_member_role"));
  await page.click('[role=menu] button:has-text("Full access")');
  await until(page, () => document.querySelector(".share-popover .field-error")?.textContent === "Couldn't change it. Try again.");
  equal(await page.$eval('.share-popover .person[data-email="ben.ortiz@example.com"] .role', (r) => r.textContent), "Can edit ▾");
  // A change that goes through is shown at once and kept.
  await page.click('[aria-label="Access of Dev Raman"]');
  await page.click('[role=menu] button:has-text("Remove")');
  await until(page, () => !document.querySelector('.share-popover .person[data-email="dev.raman@example.com"]'));
  equal(await calls(page, "remove_member"), [{ projectId: HARBOUR, email: "dev.raman@example.com" }]);
}

export async function aViewerSeesViewOnlyAndAnEditorThePeopleWithoutTheField({ page, url }) {
  await openFilm(page, url, NIGHT);
  await until(page, () => document.querySelector(".presence .view-only") !== null);
  equal(await page.$eval(".presence .view-only", (v) => v.getAttribute("title")), "Ben can let you edit.");
  equal(await page.$("button.share"), null);
  await shot(page, "share-viewer");
  await page.evaluate((id) => window.__mock.setRole("editor", id), NIGHT);
  await inject(page, [{ type: "project_context_changed", project_id: NIGHT }]);
  await until(page, () => document.querySelector("button.share") !== null);
  await openShare(page);
  equal(await page.$("[aria-label='Add people by name or email']"), null);
  equal(await rows(page), ["AAda Park (you)ada.park@example.comCan edit ▾", "BBen Ortizben.ortiz@example.comOwner"]);
  await shot(page, "share-editor");
  // Leaving asks first, then the film closes.
  await page.click('.share-popover .person[data-email="ada.park@example.com"] .role');
  await page.click('[role=menu] button:has-text("Leave Night Market…")');
  await until(page, () => document.querySelector("[role=alertdialog] h2")?.textContent === "Leave Night Market?");
  equal(await page.$eval("[role=alertdialog] p", (p) => p.textContent), "You'll need to be asked again.");
  await page.click('[role=alertdialog] button:has-text("Leave")');
  await until(page, () => document.querySelector("main[data-screen=home]") !== null);
  equal(await calls(page, "leave_film"), [{ projectId: NIGHT }]);
}

export async function offlineTheFieldSaysSoAndTheListIsReadAgainWhenBack({ page, url }) {
  await openFilm(page, url);
  await openShare(page);
  await page.evaluate(() => window.__mock.setOnline(false));
  await until(page, () => document.querySelector(".share-popover .people-offline")?.textContent === "Offline. Change who's here when you're back online.");
  equal(await page.$("[aria-label='Add people by name or email']"), null);
  const before = (await calls(page, "project_members")).length;
  await page.evaluate(() => window.__mock.setOnline(true));
  await until(page, () => document.querySelector("[aria-label='Add people by name or email']") !== null);
  await becomes(async () => (await calls(page, "project_members")).length > before, true, "read again");
}

export async function thePeopleDialogOfAWorkspaceAddsSomeoneAndKeepsTheCount({ page, url }) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click("button.place");
  await page.click('[role=menu] button:has-text("People in North Studio…")');
  await until(page, () => document.querySelector('[role=dialog][aria-label="People in North Studio"] .people-list') !== null);
  equal(await page.$$eval(".people-dialog select option", (l) => l.map((o) => o.textContent)), ["Full access", "Can edit", "Can view"]);
  equal(await page.$eval(".people-dialog .invite button.primary", (b) => b.textContent), "Add");
  await page.fill("[aria-label='Add people by name or email']", "eli.hart@example.com");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelector('.people-dialog .person[data-email="eli.hart@example.com"]') !== null);
  equal(await calls(page, "invite_workspace_member"), [{ workspaceId: "wsp_north", email: "eli.hart@example.com", role: "editor" }]);
  await becomes(() => page.evaluate(() => window.__mock.core.workspaces[0].count), 4);
  await shot(page, "people-dialog");
}

// ---- presence

export async function leavingAndComingBackWithinThreeSecondsKeepsTheFace({ page, url }) {
  await page.clock.install();
  await openFilm(page, url);
  const t0 = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(t0 + 1000);
  const here = (people) => page.evaluate(([f, p]) => window.__mock.peopleHere(f, p), [HARBOUR, people]);
  await here([person("ann"), person("bo")]);
  await page.clock.runFor(10);
  await becomes(() => faces(page), [["usr_ann", false], ["usr_bo", false]]);
  await here([person("ann")]);
  await page.clock.runFor(10);
  await becomes(() => faces(page), [["usr_ann", false], ["usr_bo", true]], "leaving");
  await page.clock.runFor(2500);
  await here([person("bo"), person("ann")]);
  await page.clock.runFor(1000);
  // Back in time: never gone, the order kept.
  await becomes(() => faces(page), [["usr_ann", false], ["usr_bo", false]]);
  await here([person("ann")]);
  await page.clock.runFor(3100);
  await becomes(() => faces(page), [["usr_ann", false]]);
  await page.clock.resume();
}

export async function fivePeopleShowThreeFacesAndPlusTwo({ page, url }) {
  await openFilm(page, url);
  const scenes = await page.evaluate((f) => window.__mock.core.invoke("list_scenes", { projectId: f }), HARBOUR);
  const s2 = scenes.find((s) => s.code === "S02");
  await inject(page, [{
    type: "people_here",
    project_id: HARBOUR,
    people: [
      person("ann", { tab: { id: "film", media: "images", canvas: false, label: "Film" } }),
      person("bo", { tab: { id: s2.id, media: "images", canvas: true, label: "S02" }, place: s2.id }),
      person("cy"), person("di"), person("ed"),
    ],
  }]);
  await until(page, () => document.querySelectorAll(".presence .here-face").length === 3);
  equal(await page.$eval(".presence .here-more", (m) => [m.textContent, m.getAttribute("title")]), ["+2", "Di Doe, Ed Doe"]);
  await shot(page, "faces");
  equal(await page.$$eval(".presence .here-face", (l) => l.map((f) => f.getAttribute("aria-label"))), ["Ann · Film", "Bo · S02 The harbour at dusk", "Cy"]);
  // A face opens that person's tab, on the canvas when theirs is.
  await page.click('.here-face[data-user="usr_bo"]');
  await until(page, (id) => document.querySelector(`[data-slot=canvas][data-scene="${id}"]:not([hidden])`) !== null, s2.id);
  await becomes(() => page.$eval('.here-face[data-user="usr_bo"]', (f) => f.classList.contains("same-place")), true, "the ring of the same place");
}

async function toCanvas(page) {
  await page.click('[role=radio][aria-label="Canvas · Ctrl+E"]');
  await until(page, () => document.querySelector("[data-slot=canvas]:not([hidden]) .cursor-layer") !== null);
  return page.$eval("[data-slot=canvas]:not([hidden])", (s) => s.dataset.scene);
}

export async function aPointerAt120HzSendsAtMostTwentyCursorsASecond({ page, url }) {
  await page.clock.install();
  await openFilm(page, url);
  const place = await toCanvas(page);
  const box = await page.$eval("[data-slot=canvas]:not([hidden])", (s) => {
    const r = s.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });
  const t0 = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(t0 + 1000);
  await page.evaluate(() => (window.__mock.core.calls.length = 0));
  for (let i = 0; i < 120; i++) {
    await page.mouse.move(box.x + 100 + i, box.y + 100 + (i % 7));
    await page.clock.runFor(8);
  }
  await page.clock.runFor(100);
  const sent = (await calls(page, "live_cursor")).filter((c) => c.place !== null);
  equal(sent.length <= 21 && sent.length >= 18, true, `sent ${sent.length} in a second`);
  equal(sent.every((c) => c.projectId === HARBOUR && c.place === place), true);
  // The last position reaches the others.
  equal(sent.at(-1).x, 100 + 119);

  // A position waiting, then the pointer leaves: the withdrawal goes at once and nothing after it.
  await page.evaluate(() => (window.__mock.core.calls.length = 0));
  await page.mouse.move(box.x + 300, box.y + 300);
  await page.clock.runFor(10);
  await page.mouse.move(box.x + 310, box.y + 300);
  await page.mouse.move(box.x + 10, box.y - 15);
  await page.clock.runFor(200);
  const last = await calls(page, "live_cursor");
  equal(last.map((c) => c.place), [place, null]);
  await page.clock.resume();
}

export async function othersCursorsShowOnTheirPlaceAndTheSwitchHidesThem({ page, url }) {
  await openFilm(page, url);
  const place = await toCanvas(page);
  const cursor = (mac, name, colour, x, y, at = place) => ({ mac, user_id: "usr_" + mac, name, colour, place: at, x, y, sel: [] });
  await inject(page, [{ type: "cursors", project_id: HARBOUR, cursors: [cursor("m1", "Ann Doe", 1, 220, 180), cursor("m2", "Bo Doe", 3, 520, 340), cursor("m3", "Cy Doe", 2, 50, 50, "elsewhere")] }]);
  await until(page, () => document.querySelectorAll(".cursor-layer .live-cursor").length === 2);
  await shot(page, "two-cursors");
  // A place of none takes that computer's cursor away.
  await page.evaluate((f) => window.__mock.cursors(f, [{ mac: "m2", place: null }]), HARBOUR);
  await until(page, () => document.querySelectorAll(".cursor-layer .live-cursor").length === 1);

  // ⌥⌘\ hides them and tells the menu; the menu's own event doesn't tell it back.
  await page.mouse.click(5, 400);
  await page.keyboard.press("Control+Alt+Backslash");
  await until(page, () => document.querySelectorAll(".cursor-layer .live-cursor").length === 0);
  equal(await calls(page, "show_cursors_menu"), [{ on: false }]);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("show-cursors", { detail: true })));
  await until(page, () => document.querySelectorAll(".cursor-layer .live-cursor").length === 1);
  equal(await calls(page, "show_cursors_menu"), [{ on: false }]);
}

export async function theWindowSaysWhereTheUserIsAndThatTheyLeft({ page, url }) {
  await openFilm(page, url);
  const place = await toCanvas(page);
  const last = async () => {
    const c = (await calls(page, "live_here")).at(-1);
    return c && [c.projectId, c.tab?.id ?? null, c.tab?.media ?? null, c.tab?.canvas ?? null, c.place];
  };
  await becomes(last, [HARBOUR, place, "images", true, place]);
  await page.click('[role=radio][aria-label^="Generate"]');
  await becomes(last, [HARBOUR, place, "images", false, null]);
  await page.click("button.all-projects");
  await becomes(async () => (await calls(page, "live_here")).at(-1), { projectId: null, tab: null, place: null });
}

// ---- the bell

const mention = (id, more = {}) => ({
  id, project_id: NIGHT, film: "Night Market", kind: "mention", actor_id: "usr_ben", actor: "Ben Ortiz", source: "notes",
  note_id: "note_" + id, thread_id: "note_" + id, place: "S01", text: "@[Ada Park](u:usr_ada) can you look?", created_at: new Date().toISOString(), read: false, ...more,
});

export async function theBellListsTheRowsAndOpeningOneReadsItAndOpensItsFilm({ page, url }) {
  await openFilm(page, url);
  await page.evaluate((n) => window.__mock.notify(n), mention("ntf_m1", { created_at: "2026-12-01 09:00:00" }));
  await until(page, () => document.querySelector('.bell[aria-label="Notifications, unread"]') !== null);
  await page.click(".bell");
  await until(page, () => document.querySelector(".bell-popover .bell-row") !== null);
  equal(await page.$$eval(".bell-popover .bell-line", (l) => l.map((x) => x.textContent)), [
    "Ben Ortiz mentioned you in Night Market · S01",
    "Ben Ortiz replied to your note in S02",
    "Ben Ortiz gave you Night Market · S03 · Lanterns",
  ]);
  equal(await page.$eval(".bell-popover .bell-note", (x) => x.textContent), "@Ada Park can you look?");
  await shot(page, "bell");
  await page.click('.bell-row[data-id="ntf_m1"]');
  await until(page, () => document.querySelector("[data-screen=film] .film-name-text")?.textContent === "Night Market");
  equal(await calls(page, "notifications_read"), [{ ids: ["ntf_m1"] }]);
  await until(page, () => document.querySelector('.bell[aria-label="Notifications"]') !== null);
  await page.click(".bell");
  equal(await page.$(".bell-popover button:has-text('Mark all read')"), null);
}

export async function aBannerThreeMinutesAfterAMentionButNoneForOneReadMeanwhile({ page, url }) {
  await page.clock.install();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  const at = (ms) => new Date(now + ms).toISOString();
  await page.evaluate((list) => list.forEach((n) => window.__mock.notify(n)), [
    mention("ntf_new", { created_at: at(0) }),
    mention("ntf_read", { created_at: at(0) }),
    // Another computer's clock an hour ahead: due three minutes after the page sees it.
    mention("ntf_ahead", { created_at: at(3_600_000) }),
    // Older than a day: no banner.
    mention("ntf_old", { created_at: at(-25 * 3_600_000) }),
  ]);
  await page.clock.runFor(500);
  await becomes(() => page.$$eval(".bell-dot", (l) => l.length > 0), true);
  await page.clock.runFor(60_000);
  await page.evaluate(() => window.__mock.readElsewhere("ntf_read"));
  await page.clock.runFor(121_000);
  await becomes(async () => (await calls(page, "notification_banner")).map((c) => c.id).sort(), ["ntf_ahead", "ntf_new"]);
  await page.clock.runFor(10_000);
  equal((await calls(page, "notification_banner")).map((c) => c.id).sort(), ["ntf_ahead", "ntf_new"]);
  // The banner clicked: the film opens at that notification.
  await inject(page, [{ type: "bell_open", id: "ntf_new" }]);
  await page.clock.runFor(100);
  await page.clock.resume();
  await until(page, () => document.querySelector("[data-screen=film] .film-name-text")?.textContent === "Night Market");
}

export async function theBellsCanvasRowsOpenTheSceneCanvasAtTheShotAndAtTheNote({ page, url }) {
  await openFilm(page, url);
  const invoke = (command, args) => page.evaluate(([c, a]) => window.__mock.core.invoke(c, a), [command, args]);
  const scene = (await invoke("list_scenes", { projectId: HARBOUR })).find((s) => s.kind === "scene");
  const doc = await invoke("canvas_get", { projectId: HARBOUR, sceneId: scene.id });
  const [picture, far] = await page.evaluate((f) => window.__mock.core.runs.filter((r) => r.project_id === f).flatMap((r) => r.images).map((i) => i.id), HARBOUR);
  const card = (id, image, x, y) => ({ op: "create", node: { id, parent_id: null, kind: "card", image_id: image, x, y, w: 208, h: 117, z: 1, name: null, folded: false, data: {} } });
  // Far from where the canvas opens, so each row has to bring it into view. A card's note belongs
  // to its picture, which only the far card shows.
  const ops = [
    card("c_near", picture, 40, 40),
    card("c_far", far, 3600, 2400),
    { op: "note_create", note: { id: "note_far", node_id: null, image_id: far, x: 0.3, y: 0.2, text: "Warmer here, @[Ada Park](u:usr_ada)?", author: "Ben Ortiz", created_at: new Date().toISOString() } },
  ];
  await invoke("canvas_apply", { projectId: HARBOUR, canvasId: doc.id, ops, opId: null, base: null });
  const VIEW = "[data-slot=canvas]:not([hidden]) .canvas-view";
  const inView = (sel) =>
    page.evaluate(([v, s]) => {
      const view = document.querySelector(v)?.getBoundingClientRect();
      const it = document.querySelector(`${v} ${s}`)?.getBoundingClientRect();
      if (!view || !it) return false;
      const x = it.x + it.width / 2;
      const y = it.y + it.height / 2;
      return x > view.left && x < view.right && y > view.top && y < view.bottom;
    }, [VIEW, sel]);
  const cases = [
    { id: "ntf_shot", kind: "approve", source: "canvas_nodes", node_id: "c_far", shot: "Shot 1", opened: `[data-id=c_far][data-selected=true]` },
    { id: "ntf_note", kind: "mention", source: "notes", note_id: "note_far", thread_id: "note_far", opened: `.note-pin[data-note=note_far][data-open]` },
  ];
  for (const c of cases) {
    // Away on the Film tab's pictures; the row brings the scene's canvas back.
    await page.click("[data-row=film]");
    await until(page, (v) => document.querySelector(v) === null, VIEW);
    const { opened, ...fields } = c;
    await page.evaluate((n) => window.__mock.notify(n), {
      project_id: HARBOUR, film: "Harbour Lights", actor_id: "usr_ben", actor: "Ben Ortiz", canvas_id: doc.id, scene_id: scene.id,
      place: scene.code, text: "", created_at: new Date().toISOString(), read: false, ...fields,
    });
    await until(page, () => document.querySelector('.bell[aria-label="Notifications, unread"]') !== null);
    await page.click(".bell");
    await page.click(`.bell-row[data-id="${c.id}"]`);
    await until(page, ([v, s]) => document.querySelector(v)?.closest("[data-slot]")?.dataset.scene === s, [VIEW, scene.id]);
    await until(page, ([v, o]) => document.querySelector(`${v} ${o}`) !== null, [VIEW, opened]);
    await becomes(() => inView(c.source === "notes" ? ".note-pin[data-note=note_far]" : "[data-id=c_far]"), true);
    equal((await calls(page, "notifications_read")).at(-1), { ids: [c.id] });
  }
  equal(await page.$eval(".note-thread[aria-label=Note] .note-text", (p) => p.textContent), "Warmer here, @Ada Park?");
  await shot(page, "bell-canvas-note");
}

export async function theInviteFieldShowsItsWholePlaceholder({ page, url }) {
  await openFilm(page, url);
  await openShare(page);
  const fit = await page.$eval('input[aria-label="Add people by name or email"]', (el) => {
    const s = getComputedStyle(el);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = s.font;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    return { room, text: ctx.measureText(el.placeholder).width };
  });
  await shot(page, "share-invite");
  equal(fit.text <= fit.room, true, JSON.stringify(fit));
}
