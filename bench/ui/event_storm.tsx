// 1,000 "run_changed" in 1 s with 50 watched keys: the cache's reloads (coalesced per key by the
// reload table's delays) against reloading every key on every event.
import { QueryCache } from "../../ui/src/cache/cache";
import type { Source } from "../../ui/src/cache/events";

const FILM = "prj_1";
const KEYS: unknown[][] = [
  ["runs", FILM],
  ["liked_runs", FILM],
  ["scenes", FILM],
  ["project_cards"],
  ["film_refs", FILM],
  ...Array.from({ length: 40 }, (_, i) => ["scene_runs", FILM, "scn_" + i, false]),
  ...Array.from({ length: 5 }, (_, i) => ["shot_covers", FILM, "scn_" + i]),
];
// What one read answers: a page of runs as JSON text, parsed as the bridge does.
const REPLY = JSON.stringify(
  Array.from({ length: 20 }, (_, i) => ({ id: "run_" + i, status: "running", created_at: "2026-12-15 10:00:00", prompt: "a harbour at night ".repeat(4) })),
);
const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

window.bench = async (variant) => {
  const handlers = new Set<(e: unknown) => void>();
  const source: Source = async (h) => (handlers.add(h), () => handlers.delete(h));
  let fetches = 0;
  const fetch = async () => {
    fetches += 1;
    await Promise.resolve();
    return JSON.parse(REPLY) as unknown;
  };
  const shown = new Map<string, unknown>();
  if (variant === "cache") {
    const cache = new QueryCache(source);
    for (const k of KEYS) cache.subscribe(k, fetch, (s) => shown.set(JSON.stringify(k), s.data));
  } else {
    for (const k of KEYS) void fetch().then((v) => shown.set(JSON.stringify(k), v));
    handlers.add(() => {
      for (const k of KEYS) void fetch().then((v) => shown.set(JSON.stringify(k), v));
    });
  }
  await wait(300);
  fetches = 0;
  const started = performance.now();
  let seq = 0;
  // Events due by the elapsed time, so 1,000 spread evenly over one second.
  while (seq < 1000) {
    const due = Math.min(1000, Math.floor(performance.now() - started) + 1);
    while (seq < due) {
      seq += 1;
      for (const h of [...handlers]) h({ type: "run_changed", project_id: FILM, run_id: "run_1", seq });
    }
    await wait(0);
  }
  const storm = performance.now() - started;
  await wait(600);
  return { events: seq, "storm ms": Math.round(storm), fetches, "keys shown": shown.size };
};
