// 300 steps with → through the 10 s 1080p clip: key to presented frame (requestVideoFrameCallback),
// median and worst, the video viewer against a bare video element on an empty page doing the same
// seeks.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../ui/src/shell/main.css";
import "../../ui/src/viewer/viewer.css";
import { mockBackend } from "../../ui/src/mock";
import { installTokens, useUi } from "../../ui/src/ui";
import { VideoViewer } from "../../ui/src/video";
import { frameTime } from "../../ui/src/video/frames";

const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const CLIP = "/mock/videos/harbour.mp4";
const STEPS = 300;
const TIMING = { duration_ms: 10_000, fps_num: 30, fps_den: 1 };

// A frame that never comes counts as a miss after 2 s.
const presented = (v: HTMLVideoElement) =>
  new Promise<number | null>((done) => {
    const t = setTimeout(() => done(null), 2_000);
    v.requestVideoFrameCallback(() => (clearTimeout(t), done(performance.now())));
  });
const ready = (v: HTMLVideoElement) =>
  new Promise<void>((done) => (v.readyState >= 2 ? done() : v.addEventListener("loadeddata", () => done(), { once: true })));
const frame = () => new Promise<void>((done) => requestAnimationFrame(() => done()));

async function viewer(): Promise<{ video: HTMLVideoElement; key: (i: number) => void }> {
  mockBackend();
  const core = window.__mock!.core;
  const scene = ((await core.invoke("list_scenes", { projectId: FILM })) as { id: string; kind: string }[]).find((s) => s.kind === "scene")!.id;
  const rows = (await core.invoke("scene_videos", { projectId: FILM, sceneId: scene, likedOnly: false })) as { video: { id: string } | null }[];
  useUi.setState({ projectId: FILM });
  flushSync(() => createRoot(document.getElementById("root")!).render(<VideoViewer film={FILM} />));
  useUi.getState().watch({ videoId: rows.find((r) => r.video)!.video!.id });
  let video: HTMLVideoElement | null = null;
  while (!(video = document.querySelector<HTMLVideoElement>("[data-viewer] video"))) await frame();
  const box = document.querySelector<HTMLElement>("[data-viewer]")!;
  return { video, key: () => box.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })) };
}

function bare(): { video: HTMLVideoElement; key: (i: number) => void } {
  const video = document.createElement("video");
  video.src = CLIP;
  video.preload = "auto";
  video.style.cssText = "position:fixed;inset:0;width:100%;height:100%;background:#000";
  document.body.append(video);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowRight") video.currentTime = frameTime(TIMING, Number(video.dataset.frame ?? 0) + 1), (video.dataset.frame = String(Number(video.dataset.frame ?? 0) + 1));
  };
  window.addEventListener("keydown", onKey, true);
  return { video, key: () => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })) };
}

window.bench = async (variant) => {
  installTokens();
  const { video, key } = variant === "viewer" ? await viewer() : bare();
  await ready(video);
  for (let i = 0; i < 20; i++) await frame();
  const times: number[] = [];
  let missed = 0;
  for (let i = 0; i < STEPS; i++) {
    const start = performance.now();
    const shown = presented(video);
    key(i);
    const at = await shown;
    if (at === null) missed += 1;
    else times.push(at - start);
  }
  times.sort((a, b) => a - b);
  return {
    "key-to-frame median ms": +times[Math.floor(times.length / 2)]!.toFixed(2),
    "key-to-frame worst ms": +times[times.length - 1]!.toFixed(2),
    "frames missed": missed,
    "at the end, s": +video.currentTime.toFixed(3),
  };
};
