// 300 characters typed into the prompt with 200 references in the tray and 2,000 runs listed:
// key-to-paint latency, median and worst, the composer against a bare textarea on the same page
// with the same list.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../ui/src/shell/main.css";
import "../../ui/src/film/film.css";
import { Batches } from "../../ui/src/generate/Batches";
import { Composer } from "../../ui/src/generate/Composer";
import "../../ui/src/generate/generate.css";
import { mockBackend } from "../../ui/src/mock";
import * as rec from "../../ui/src/mock/records";
import { ref } from "../../ui/src/mock/generator";
import { PICTURES } from "../../ui/src/mock/data";
import { installTokens, useUi } from "../../ui/src/ui";

const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const TEXT = "A lighthouse keeper climbs the stairs at dusk while the storm rolls in over the harbour, ".repeat(4).slice(0, 300);
const frame = () => new Promise<number>((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0)));

// The film's work with 2,000 runs in its first scene and 200 references in the composer.
async function seed(): Promise<string> {
  mockBackend();
  const core = window.__mock!.core;
  core.holdRuns = true;
  const w = core.work.of(FILM);
  const scene = w.scenes[0]!.id as string;
  for (let i = 0; i < 2_000; i++) {
    const at = rec.stamp(new Date(Date.UTC(2026, 0, 1) + i * 60_000));
    const r = rec.run(FILM, scene, rec.settings("Run " + i, { count: 4 }), "done", { created_at: at, updated_at: at });
    r.images = [0, 1, 2, 3].map((k) => rec.image(r.id, k, PICTURES[(i + k) % PICTURES.length]!, scene, at));
    core.runs.push(r);
  }
  const pictures = core.runs.filter((r) => r.project_id === FILM).flatMap((r) => r.images);
  w.composer.state.settings.references = pictures.slice(0, 200).map((p) => ref("img:" + p.id));
  useUi.setState({ projectId: FILM });
  return scene;
}

const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;

window.bench = async (variant) => {
  installTokens();
  const scene = await seed();
  flushSync(() =>
    createRoot(document.getElementById("root")!).render(
      <div className="generate" style={{ position: "fixed", inset: 0 }}>
        <Batches film={FILM} scene={scene} liked={false} />
        {variant === "composer" ? <Composer film={FILM} scene={scene} /> : <textarea aria-label="Prompt" style={{ height: 80, margin: 12 }} />}
      </div>,
    ),
  );
  // Settled: the list, the tray and the check have answered.
  for (let i = 0; i < 200 && !document.querySelector(variant === "composer" ? ".tray .ref-tile img" : ".batch"); i++) await frame();
  for (let i = 0; i < 20; i++) await frame();
  const field = document.querySelector<HTMLTextAreaElement>("textarea")!;
  field.focus();
  const times: number[] = [];
  for (let i = 1; i <= TEXT.length; i++) {
    const start = performance.now();
    field.dispatchEvent(new KeyboardEvent("keydown", { key: TEXT[i - 1], bubbles: true }));
    setValue.call(field, TEXT.slice(0, i));
    field.dispatchEvent(new Event("input", { bubbles: true }));
    times.push((await frame()) - start);
  }
  times.sort((a, b) => a - b);
  return {
    "key-to-paint median ms": +times[Math.floor(times.length / 2)]!.toFixed(2),
    "key-to-paint worst ms": +times[times.length - 1]!.toFixed(2),
    "prompt at the end": field.value.length,
    "references in the tray": document.querySelectorAll(".tray .ref-tile").length,
  };
};
