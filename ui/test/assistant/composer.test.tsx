import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Composer } from "../../src/assistant/Composer";
import type { Chat } from "../../src/assistant/texts";
import { resetBackend } from "../../src/commands/backend";
import { useUi } from "../../src/ui";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CHAT: Chat = { id: "cht_1", project_id: "prj_1", kind: "chat", title: "", branched_from: null, created_at: "", updated_at: "" };
const PICTURE = { id: "img_1", run_id: "run_1", idx: 0, path: "media/a.jpg", thumb_path: "media/a.thumb.jpg", w: 8, h: 8, liked: false, scene_id: "scn_1" };

let sent: Record<string, unknown>[];
let refuse: string | null;
let box: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  sent = [];
  refuse = null;
  resetBackend({
    invoke: async (command, args) => {
      if (command === "send_message") {
        if (refuse) throw new Error(refuse);
        sent.push(args);
      }
      return command === "list_scenes" ? [] : null;
    },
    invokeBytes: async () => null,
    listen: async () => () => {},
  });
  useUi.getState().open("prj_1");
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
  await act(async () => root.render(<Composer film="prj_1" chat={CHAT} viewer={false} busy={false} onBusy={() => {}} onSent={() => {}} />));
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
  resetBackend();
});

const chips = () => [...box.querySelectorAll("[data-attachment] .attachment-name")].map((c) => c.textContent);
const send = () => act(async () => void box.querySelector<HTMLButtonElement>("[data-send]")!.click());
const asked = (m: Record<string, unknown>) => ({ batchRun: m.batchRun, focusImage: m.focusImage, videos: m.videos });

describe("asking the assistant from the views", () => {
  it.each([
    {
      what: "a batch of pictures",
      ask: () => useUi.getState().askAboutBatch({ runId: "run_7", thumb: "media/a.thumb.jpg" }),
      chips: ["Batch"],
      payload: { batchRun: "run_7", focusImage: null, videos: [] },
    },
    {
      what: "a picture",
      ask: () => useUi.getState().discuss(PICTURE),
      chips: ["Discussing"],
      payload: { batchRun: null, focusImage: "img_1", videos: [] },
    },
    {
      what: "a video at a frame on a mark",
      ask: () => useUi.getState().askAboutVideos([{ video_id: "vid_1", frame: 41, mark_id: "mrk_2" }]),
      chips: ["Video · frame 42"],
      payload: { batchRun: null, focusImage: null, videos: [{ video_id: "vid_1", frame: 41, mark_id: "mrk_2" }] },
    },
    {
      what: "a batch of videos",
      ask: () =>
        useUi.getState().askAboutVideos([
          { video_id: "vid_1", frame: null, mark_id: null },
          { video_id: "vid_2", frame: null, mark_id: null },
        ]),
      chips: ["Video", "Video"],
      payload: {
        batchRun: null,
        focusImage: null,
        videos: [
          { video_id: "vid_1", frame: null, mark_id: null },
          { video_id: "vid_2", frame: null, mark_id: null },
        ],
      },
    },
  ])("sends $what with no text, then lets it go", async ({ ask, chips: shown, payload }) => {
    await act(async () => ask());
    expect(chips()).toEqual(shown);
    await send();
    expect(sent.map(asked)).toEqual([payload]);
    expect(sent[0]).toMatchObject({ chatId: "cht_1", text: "" });
    expect(chips()).toEqual([]);
    const s = useUi.getState();
    expect([s.discussImage, s.askedBatch, s.videoMoments]).toEqual([null, null, []]);
  });

  it.each([
    { what: "a picture of the film", compared: { imageId: "img_9", uploadId: null, thumb: "media/b.thumb.jpg" }, images: ["img_9"], uploads: [] },
    { what: "an upload", compared: { imageId: null, uploadId: "upl_3", thumb: null }, images: [], uploads: ["upl_3"] },
  ])("sends a picture with the one it was compared with, $what, and drops both", async ({ compared, images, uploads }) => {
    await act(async () => useUi.getState().discuss(PICTURE, compared));
    expect(chips()).toEqual(["Discussing", "Compared"]);
    await send();
    expect(sent.map((m) => [m.focusImage, m.images, m.uploads])).toEqual([["img_1", images, uploads]]);
    expect([useUi.getState().discussImage, useUi.getState().discussCompared, chips()]).toEqual([null, null, []]);
  });

  it("keeps what was asked about when sending fails, and sends nothing once it is dropped", async () => {
    await act(async () => {
      useUi.getState().askAboutBatch({ runId: "run_7", thumb: null });
      useUi.getState().askAboutVideos([{ video_id: "vid_1", frame: 3, mark_id: null }]);
    });
    refuse = "That chat no longer exists";
    await send();
    expect(chips()).toEqual(["Batch", "Video · frame 4"]);
    expect(useUi.getState().askedBatch).toEqual({ runId: "run_7", thumb: null });
    await act(async () => void box.querySelector<HTMLButtonElement>('[aria-label="Remove Batch"]')!.click());
    await act(async () => void box.querySelector<HTMLButtonElement>('[aria-label="Remove Video · frame 4"]')!.click());
    expect(useUi.getState().askedBatch).toBeNull();
    expect(box.querySelector<HTMLButtonElement>("[data-send]")!.disabled).toBe(true);
    refuse = null;
    await send();
    expect(sent).toEqual([]);
  });

  it("takes video moments asked about while the assistant was hidden when it opens", async () => {
    act(() => root.unmount());
    useUi.getState().askAboutVideos([{ video_id: "vid_9", frame: 0, mark_id: null }]);
    root = createRoot(box);
    await act(async () => root.render(<Composer film="prj_1" chat={CHAT} viewer={false} busy={false} onBusy={() => {}} onSent={() => {}} />));
    expect(chips()).toEqual(["Video · frame 1"]);
    expect(useUi.getState().videoMoments).toEqual([]);
  });
});

describe("the focus asked for a chat", () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));

  it("goes to that chat's composer when it appears after the frame", async () => {
    // The chat just made is shown a render later than the frame that would focus it.
    const { focusComposer } = await import("../../src/assistant/Composer");
    focusComposer("cht_2");
    await act(frame);
    const next: Chat = { ...CHAT, id: "cht_2" };
    await act(async () => root.render(<Composer key="cht_2" film="prj_1" chat={next} viewer={false} busy={false} onBusy={() => {}} onSent={() => {}} />));
    await act(frame);
    expect(document.activeElement).toBe(box.querySelector("textarea"));
  });

  it("goes to the composer shown when no chat is named", async () => {
    const { focusComposer } = await import("../../src/assistant/Composer");
    focusComposer();
    await act(frame);
    expect(document.activeElement).toBe(box.querySelector("textarea"));
  });
});
