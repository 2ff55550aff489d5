// The Video tab, the video composer and the video viewer against the mock, over a real 10 s
// H.264 clip made with ffmpeg and served where the mock's videos live.
import { equal, until } from "./assert.mjs";
import { clip, ranged } from "./clip.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const CLIP = "/mock/videos/harbour.mp4";

let made;
/** The clip, made once. */
const theClip = () => (made ??= clip());

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const toast = (page, text) => until(page, (t) => document.querySelector("[role=status] .toast-text")?.textContent === t, text);
const mock = (page, command, args) => page.evaluate(([c, a]) => window.__mock.core.invoke(c, a), [command, args]);

async function openVideoTab(page, serve) {
  const bytes = await theClip();
  const site = await serve((path) => (path === CLIP ? (req, res) => ranged(req, res, bytes) : undefined));
  page.once("close", () => void site.close());
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(site.url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector(".sidebar-rows .row") !== null);
  if (!(await page.$(".row[data-row=video]"))) await page.locator('.row[data-row=scene]:has(.code:text-is("S01")) .chevron').click();
  await page.locator(".row[data-row=video]").first().click();
  await until(page, () => document.querySelectorAll("[data-video-card]").length === 3 && document.querySelector("[data-video-composer] textarea") !== null);
}

const scene = (page) => page.$eval("[data-slot=video]", (el) => el.dataset.scene);

export async function theVideoTabShowsBatchesAndAGridAndAsksBeforeAnUnlikeTakesMarks({ page, serve }) {
  await openVideoTab(page, serve);
  equal(await page.$$eval(".video-batch", (b) => b.map((x) => x.querySelectorAll("[data-video-card]").length)), [2, 1]);
  equal(await page.textContent(".video-batch:last-child [data-run-status]"), "Didn't work");
  await shot(page, "video-tab-batches");
  await page.click("[aria-label=Layout] button:has-text('Grid')");
  await page.click("button:has-text('Smaller')");
  await until(page, () => document.querySelector(".video-grid")?.style.gridTemplateColumns === "repeat(3, 1fr)");
  await shot(page, "video-tab-grid");
  await page.click("[aria-label=Layout] button:has-text('Batches')");

  // The liked clip has one mark; two more make three, and unliking asks first.
  const [liked] = await page.$$eval(".video-card.liked", (c) => c.map((x) => x.dataset.videoCard));
  for (const [a, b] of [[150, 160], [200, 210]]) await mock(page, "mark_set", { projectId: HARBOUR, videoId: liked, a, b });
  await until(page, (id) => document.querySelector(`[data-video-card="${id}"] [data-marks]`)?.textContent === "3 marks", liked);
  await page.click(`[data-video-card="${liked}"] button:has-text('Unlike')`);
  await until(page, () => document.querySelector("[role=alertdialog] h2")?.textContent === "Unlike v1?");
  equal(await page.textContent("[role=alertdialog] p"), "Its 3 marks go. Notes stay.");
  await shot(page, "video-unlike-question");
  await page.click("[role=alertdialog] button:has-text('Unlike')");
  await until(page, (id) => !document.querySelector(`[data-video-card="${id}"]`)?.classList.contains("liked"), liked);
  equal((await calls(page, "set_video_liked")).at(-1).liked, false);

  // Only liked videos: none left.
  await page.click("label:has-text('Only liked videos') input");
  await until(page, () => document.querySelector(".video-list .empty")?.textContent === "No liked videos here");
}

export async function theComposerSetsAsideWhatAModelCannotTakeAndGeneratesOnce({ page, serve }) {
  await openVideoTab(page, serve);
  const runs = await mock(page, "list_runs", { projectId: HARBOUR, limit: null });
  const [a, b] = runs.flatMap((r) => r.images);
  const draft = await mock(page, "get_video_draft", { projectId: HARBOUR });
  const frame = (img) => ({ source: "img:" + img.id, kind: "plain" });
  await mock(page, "set_video_draft", { projectId: HARBOUR, settings: { ...draft.settings, video: { ...draft.settings.video, start: frame(a), end: frame(b) } } });
  await page.evaluate((id) => window.__mock.core.emit("generator_changed", { project_id: id }), HARBOUR);
  await until(page, () => document.querySelectorAll("[data-frame-slot] .frame-name").length === 2);

  // Vidu Q4 takes no End: the menu says so before, the composer after, and Kling 4.0 brings it back.
  await page.click("[data-video-composer] .model-button");
  await until(page, () => document.querySelector("[role=menu]") !== null);
  const hint = await page.textContent("[role=menu] button:has-text('Vidu Q4')");
  equal(hint.includes("Sets aside the End frame"), true, hint);
  await page.click("[role=menu] button:has-text('Vidu Q4')");
  await toast(page, "Kept: the End frame (Vidu Q4 takes no End frame)");
  await until(page, () => document.querySelector("[data-set-aside]")?.textContent === "Set aside: the End frame");
  await shot(page, "video-composer-set-aside");
  await page.click("[data-video-composer] .model-button");
  await page.click("[role=menu] button:has-text('Kling 4.0')");
  await until(page, () => document.querySelectorAll("[data-frame-slot] .frame-name").length === 2 && !document.querySelector("[data-set-aside]"));
  await until(page, () => window.__mock.core.calls.filter((c) => c.command === "set_video_draft").at(-1)?.args.settings.video.end !== null);

  await page.locator("[data-video-composer] textarea").fill("The keeper climbs the stairs, slow tilt up");
  await until(page, () => !document.querySelector("[data-video-composer] button[title='Generate (Enter)']").disabled);
  await page.dblclick("[data-video-composer] button[title='Generate (Enter)']");
  await until(page, () => document.querySelectorAll("[data-video-card]").length === 4);
  equal((await calls(page, "generate_videos")).length, 1);
  equal(await page.textContent(".video-batch [data-run-status]").then((t) => t.startsWith("Waiting")), true);
  // The press emptied the composer's pictures and kept the prompt.
  await until(page, () => document.querySelectorAll("[data-frame-slot] .frame-name").length === 0);
  equal(await page.inputValue("[data-video-composer] textarea"), "The keeper climbs the stairs, slow tilt up");
  equal((await calls(page, "generate_videos"))[0].sceneId, await scene(page));
}

async function openViewer(page, serve) {
  await openVideoTab(page, serve);
  const id = await page.$eval(".video-card.liked", (c) => c.dataset.videoCard);
  await page.click(`[data-video-card="${id}"] .video-frame`);
  // Decoding the clip's first frame is the slowest step here on a loaded machine.
  const decoded = () => document.querySelector("[data-viewer] video")?.readyState >= 2;
  await page.waitForFunction(decoded, undefined, { timeout: 20_000 });
  return id;
}
const frameNow = (page) => page.$eval("[data-viewer]", (v) => Number(v.dataset.frame));
const marks = async (page, id) => (await mock(page, "get_video", { projectId: HARBOUR, videoId: id })).marks.map((m) => [m.in_frame, m.out_frame]);

export async function theViewerPlaysStepsAndMarksWithUndo({ page, serve }) {
  const id = await openViewer(page, serve);
  // L three times: forwards at 1×, 2×, then 4×; K pauses.
  for (let i = 0; i < 3; i++) await page.keyboard.press("l");
  await until(page, () => document.querySelector("[data-viewer]").dataset.speed === "4" && document.querySelector("[data-viewer] video").playbackRate === 4);
  await until(page, () => !document.querySelector("[data-viewer] video").paused);
  await page.keyboard.press("k");
  await until(page, () => document.querySelector("[data-viewer] video").paused);
  // → twice then ←: paused, one frame back, and the element shows that frame.
  // Each step's seek ends before the next key, as a person steps (the key starts the seek at once).
  const settled = () => until(page, () => !document.querySelector("[data-viewer] video").seeking);
  await page.keyboard.press("ArrowRight");
  await settled();
  await page.keyboard.press("ArrowRight");
  await settled();
  const f = await frameNow(page);
  await page.keyboard.press("ArrowLeft");
  await until(page, (n) => Number(document.querySelector("[data-viewer]").dataset.frame) === n, f - 1);
  await until(page, (n) => {
    const v = document.querySelector("[data-viewer] video");
    return v.paused && !v.seeking && Math.floor(v.currentTime * 30) === n;
  }, f - 1);

  // X marks the whole clip, first to last frame; ⌘Z puts back the one mark it had.
  await page.keyboard.press("x");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "mark_whole"));
  await until(page, () => document.querySelector("[data-mark-range]")?.dataset.markRange === "0-299");
  equal(await marks(page, id), [[0, 299]]);
  await page.keyboard.press("Control+z");
  await until(page, () => document.querySelector("[data-mark-range]")?.dataset.markRange === "30-120");
  equal(await marks(page, id), [[30, 120]]);

  // I at 200, O five frames on: one mark.
  await page.keyboard.press("ArrowLeft");
  await page.evaluate(() => {
    const box = document.querySelector("[data-viewer]");
    box.focus();
  });
  const start = await frameNow(page);
  await page.keyboard.press("i");
  await until(page, () => document.querySelector("[data-marking-hint]")?.textContent === "Marking… O to end");
  for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowRight");
  await until(page, (n) => Number(document.querySelector("[data-viewer]").dataset.frame) === n, start + 5);
  await page.keyboard.press("o");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "mark_set"));
  equal((await calls(page, "mark_set"))[0], { projectId: HARBOUR, videoId: id, a: start, b: start + 5 });

  // Someone else writes a note; ⌘Z takes the mark away and keeps the note.
  const note = await mock(page, "video_note_add", { projectId: HARBOUR, videoId: id, markId: null, frame: 250, parentId: null, text: "Ben's idea" });
  await page.evaluate((n) => Object.assign(window.__mock.core.work.of(n.project).videoNotes.find((x) => x.id === n.id), { mine: false, author: "Ben Ortiz" }), { project: HARBOUR, id: note.id });
  await page.keyboard.press("Control+z");
  await until(page, () => window.__mock.core.calls.filter((c) => c.command === "video_restore").length === 2);
  const after = await mock(page, "video_notes", { projectId: HARBOUR, videoId: id });
  equal(after.some((n) => n.id === note.id && n.author === "Ben Ortiz"), true);
  await until(page, () => document.querySelectorAll("[data-mark-range]").length === 1);
}

export async function theViewerSavesAFrameOnceAndShowsANoteThread({ page, serve }) {
  const id = await openViewer(page, serve);
  await page.keyboard.press("ArrowRight");
  await until(page, () => Number(document.querySelector("[data-viewer]").dataset.frame) === 1);
  await page.keyboard.press("Shift+S");
  await toast(page, "Frame 2 saved");
  await page.keyboard.press("Shift+S");
  await toast(page, "Frame 2 already saved");
  equal((await calls(page, "save_frame")).map((c) => c.frame), [1, 1]);

  // The thread on the mark opens and tells the core; a reply goes on the thread.
  await page.click(`[data-note] .note-open`);
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "thread_opened"));
  await until(page, () => document.querySelector(".thread.open .reply") !== null);
  await page.click(".thread.open button:has-text('Reply')");
  await page.locator("[data-note-field] textarea").fill("Cut on the wing beat");
  await page.keyboard.press("Enter");
  await until(page, () => document.querySelectorAll(".thread.open .reply").length === 2);
  const [reply] = (await calls(page, "video_note_add")).slice(-1);
  equal(reply.videoId, id);
  equal(typeof reply.parentId, "string");
  await shot(page, "video-viewer-marks-and-notes");

  // Escape: the note being written first, then the viewer.
  await page.keyboard.press("n");
  await until(page, () => document.querySelector("[data-note-field]") !== null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector("[data-note-field]") === null && document.querySelector("[data-viewer]") !== null);
  await page.keyboard.press("Escape");
  await until(page, () => document.querySelector("[data-viewer]") === null);
}

export async function aVideoNoteWithAMentionIsSentWithItsTokenAndShownByName({ page, serve }) {
  const id = await openViewer(page, serve);
  await page.keyboard.press("n");
  await until(page, () => document.querySelector("[data-note-field] textarea") !== null);
  await page.keyboard.type("Ask @Be");
  await until(page, () => document.querySelector("[data-note-field] .mention-suggestions li .person-name")?.textContent === "Ben Ortiz");
  await shot(page, "video-note-mention");
  // Enter takes the person, not the note; the next Enter sends it.
  await page.keyboard.press("Enter");
  equal(await page.inputValue("[data-note-field] textarea"), "Ask @Ben Ortiz ");
  equal((await calls(page, "video_note_add")).length, 0);
  await page.keyboard.type("about the gull");
  await page.keyboard.press("Enter");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "video_note_add"));
  equal((await calls(page, "video_note_add")).map((c) => [c.videoId, c.text]), [[id, "Ask @[Ben Ortiz](u:usr_ben) about the gull"]]);
  await until(page, () => [...document.querySelectorAll("[data-viewer] .note-text")].some((p) => p.textContent === "Ask @Ben Ortiz about the gull"));
}

export async function makeVideoFromAPictureReplacesTheStartWithUndoAndVideosAreRefused({ page, url }) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelectorAll(".batch .picture").length >= 2);
  const pictures = await page.$$eval(".batch .picture", (p) => p.length);
  const startOf = () => page.evaluate((f) => window.__mock.core.invoke("get_video_draft", { projectId: f }).then((d) => d.settings.video.start?.source ?? null), HARBOUR);
  const viewV = async (i) => {
    await page.locator(".batch .picture").nth(i).click();
    await until(page, () => document.querySelector("[data-viewer]") !== null);
    await page.keyboard.press("v");
    await until(page, () => document.querySelector("[data-viewer]") === null && document.querySelector("[data-slot=video] [data-video-composer] textarea") !== null);
    await until(page, () => document.querySelectorAll("[data-frame-slot=start] .frame-name").length === 1);
  };
  await viewV(0);
  const first = await startOf();
  equal(first.startsWith("img:"), true);
  // Back to the pictures; another one as the Start says what it replaced, and Undo puts it back.
  if (!(await page.$(".row[data-row=images]"))) await page.locator('.row[data-row=scene]:has(.code:text-is("S01")) .chevron').click();
  await page.locator(".row[data-row=images]").first().click();
  await until(page, (n) => document.querySelectorAll(".batch .picture").length === n, pictures);
  await viewV(1);
  await toast(page, "Replaced Start");
  equal((await startOf()) === first, false);
  await page.click(".toast button:has-text('Undo')");
  await until(page, (f) => window.__mock.core.calls.filter((c) => c.command === "set_video_draft").at(-1)?.args.settings.video.start?.source === f, first);

  // A video dropped on the Start frame is refused.
  const at = await page.$eval("[data-frame-slot=start]", (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await page.evaluate((p) => window.dispatchEvent(new CustomEvent("video:files", { detail: { paths: ["/home/ada/take.mp4"], ...p } })), at);
  await toast(page, "Videos can't be a Start frame");
  equal((await calls(page, "add_images")).length, 0);
}

export async function aVideoNoteFromTheBellOpensTheVideoTabAndTheViewerAtTheNote({ page, serve }) {
  await openVideoTab(page, serve);
  const sceneId = await scene(page);
  // Leave the Video tab for the Film tab; the bell row brings it back with the viewer.
  await page.click("[data-row=film]");
  await until(page, () => document.querySelector("[data-slot=video]") === null);
  const v = (await mock(page, "scene_videos", { projectId: HARBOUR, sceneId, likedOnly: true }))[0].video;
  const [thread] = await mock(page, "video_notes", { projectId: HARBOUR, videoId: v.id });
  await page.evaluate((n) => window.__mock.notify(n), {
    id: "ntf_v", project_id: HARBOUR, film: "Harbour Lights", kind: "reply_mine", actor_id: "usr_ben", actor: "Ben Ortiz", source: "video_notes",
    note_id: thread.id, thread_id: thread.id, video_id: v.id, scene_id: sceneId, place: "S01", text: "Look here", created_at: new Date().toISOString(), read: false,
  });
  await until(page, () => document.querySelector('.bell[aria-label="Notifications, unread"]') !== null);
  await page.click(".bell");
  await page.click('.bell-row[data-id="ntf_v"]');
  await until(page, () => document.querySelector("[data-viewer] .thread.open") !== null && document.querySelector("[data-slot=video]") !== null);
  equal(await page.$eval("[data-viewer] .thread.open", (t) => t.dataset.note), thread.id);
  await until(page, (f) => document.querySelector("[data-viewer]").dataset.frame === String(f), thread.frame);
  equal((await calls(page, "thread_opened")).at(-1), { projectId: HARBOUR, threadId: thread.id });
}

export async function aPressOnACardOpensTheViewerThoughThePreviewComesInBeforeTheRelease({ page, serve }) {
  await openVideoTab(page, serve);
  const id = await page.$eval(".video-card.liked", (c) => c.dataset.videoCard);
  const box = await page.locator(`[data-video-card="${id}"] .video-frame`).boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  // The press comes straight from outside the card, so the card hears the pointer come in with
  // the press and shows its preview only after it: as a loaded machine renders a quick click.
  const cdp = await page.context().newCDPSession(page);
  const button = (type) => cdp.send("Input.dispatchMouseEvent", { type, x, y, button: "left", buttons: type === "mousePressed" ? 1 : 0, clickCount: 1 });
  await button("mousePressed");
  await until(page, (v) => document.querySelector(`[data-video-card="${v}"] .video-frame video`) !== null, id);
  await button("mouseReleased");
  await until(page, () => document.querySelector("[data-viewer] video") !== null);
}

// Making the clip and loading it take a while on a loaded machine.
for (const t of [aPressOnACardOpensTheViewerThoughThePreviewComesInBeforeTheRelease, aVideoNoteWithAMentionIsSentWithItsTokenAndShownByName, aVideoNoteFromTheBellOpensTheVideoTabAndTheViewerAtTheNote, makeVideoFromAPictureReplacesTheStartWithUndoAndVideosAreRefused, theVideoTabShowsBatchesAndAGridAndAsksBeforeAnUnlikeTakesMarks, theComposerSetsAsideWhatAModelCannotTakeAndGeneratesOnce, theViewerPlaysStepsAndMarksWithUndo, theViewerSavesAFrameOnceAndShowsANoteThread]) t.limit = 40_000;

export async function aInTheViewerAndAskOnABatchAttachVideoMomentsThatAreSent({ page, serve }) {
  const id = await openViewer(page, serve);
  await page.evaluate(() => window.__mock.core.settings.keys.add("anthropic"));
  const [mark] = (await mock(page, "get_video", { projectId: HARBOUR, videoId: id })).marks;
  for (let i = 0; i < mark.in_frame; i++) await page.keyboard.press("ArrowRight");
  await until(page, (n) => Number(document.querySelector("[data-viewer]").dataset.frame) === n, mark.in_frame);
  await page.keyboard.press("a");
  await until(page, () => document.querySelector("[data-viewer]") === null);
  const chips = () => page.$$eval("[data-assistant-composer] [data-attachment] .attachment-name", (c) => c.map((x) => x.textContent));
  await until(page, () => document.querySelectorAll("[data-assistant-composer] [data-attachment]").length === 1);
  equal(await chips(), [`Video · frame ${mark.in_frame + 1}`]);
  await shot(page, "assistant-composer-video-moment");

  // The batch's Ask adds each of its videos, whole.
  const first = page.locator(".video-batch").first();
  const batch = await first.locator("[data-video-card]").evaluateAll((c) => c.map((x) => x.dataset.videoCard));
  await first.hover();
  await first.locator("button[title='Ask the assistant about these videos']").click();
  await until(page, (n) => document.querySelectorAll("[data-assistant-composer] [data-attachment]").length === n, 1 + batch.length);
  equal(await chips(), [`Video · frame ${mark.in_frame + 1}`, ...batch.map(() => "Video")]);
  await page.fill("[data-assistant-composer] textarea", "Is this the take?");
  await page.press("[data-assistant-composer] textarea", "Enter");
  await until(page, () => window.__mock.core.calls.some((c) => c.command === "send_message"));
  const sent = await calls(page, "send_message");
  equal(
    sent.map((m) => [m.videos, m.focusImage, m.batchRun]),
    [[[{ video_id: id, frame: mark.in_frame, mark_id: mark.id }, ...batch.map((video_id) => ({ video_id, frame: null, mark_id: null }))], null, null]],
  );
  await until(page, () => document.querySelectorAll("[data-assistant-composer] [data-attachment]").length === 0);
}

export async function aDoubleClickOnABatchsRetryRetriesOnce({ page, serve }) {
  await openVideoTab(page, serve);
  const retry = page.locator(".video-batch:last-child button:has-text('Retry')");
  await retry.dblclick();
  await until(page, () => window.__mock.core.calls.some((x) => x.command === "retry_run"));
  // The press runs until its retry is answered; a second press would have been sent by then.
  await until(page, () => !document.querySelector(".video-batch:last-child button[aria-busy]"));
  await page.waitForTimeout(200);
  const sent = await calls(page, "retry_run");
  equal(sent.length, 1);
  // Pressed again later, it is a new press with an intent of its own.
  await retry.click();
  await until(page, () => window.__mock.core.calls.filter((x) => x.command === "retry_run").length === 2);
  const again = await calls(page, "retry_run");
  equal(again[0].intentId !== again[1].intentId, true);
}
