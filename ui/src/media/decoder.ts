/** The decode worker, its own asset; the canvas makes one and talks to it by message. */
export function decodeWorker(): Worker {
  return new Worker(new URL("./decode.worker.ts", import.meta.url), { type: "module", name: "decode" });
}
