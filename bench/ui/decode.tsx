// 50 pictures of 4000×3000: through the decode worker with strips against decoding them on the
// page's thread (drawn once, so the decode happens there): the longest main-thread task and the
// time blocked (each task's part over 50 ms).
import { decodeWorker } from "../../ui/src/media/decoder";
import type { DecodeAnswer } from "../../ui/src/media/decode.worker";

const COUNT = 50;

window.bench = async (variant) => {
  const tasks: number[] = [];
  const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => tasks.push(e.duration)));
  observer.observe({ type: "longtask", buffered: false });
  const started = performance.now();
  if (variant === "worker") {
    const worker = decodeWorker();
    await new Promise<void>((done) => {
      let left = COUNT;
      worker.onmessage = (e: MessageEvent<DecodeAnswer>) => {
        const a = e.data;
        // Asked for bitmaps, it answers bitmaps.
        if ("bitmap" in a) [a.bitmap, ...(a.strips ?? [])].forEach((s) => (s as ImageBitmap).close());
        if (--left === 0) done();
      };
      for (let i = 0; i < COUNT; i++) worker.postMessage({ id: i, url: `/big/${i}.png` });
    });
    worker.terminate();
  } else {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d")!;
    for (let i = 0; i < COUNT; i++) {
      const img = new Image();
      img.decoding = "sync";
      img.src = `/big/${i}.png`;
      await new Promise((done, fail) => ((img.onload = done), (img.onerror = fail)));
      ctx.drawImage(img, 0, 0, 1, 1);
      ctx.getImageData(0, 0, 1, 1);
    }
  }
  const total = performance.now() - started;
  await new Promise((done) => setTimeout(done, 100));
  observer.disconnect();
  return {
    pictures: COUNT,
    "total ms": Math.round(total),
    "longest main-thread task ms": Math.round(Math.max(0, ...tasks)),
    "time blocked ms": Math.round(tasks.reduce((s, d) => s + Math.max(0, d - 50), 0)),
  };
};
