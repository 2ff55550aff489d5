// A turn streaming 3,000 deltas of 20 characters at 200 a second into a chat of 500 Markdown
// messages, in the assistant panel: deltas joined once per animation frame, against the same
// panel showing every delta as it comes. Main-thread time comes from run.mjs; the page measures
// the longest frame and counts the streamed text's renders.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import "../../ui/src/shell/main.css";
import "../../ui/src/film/film.css";
import { resetBackend } from "../../ui/src/commands/backend";
import { AssistantPanel } from "../../ui/src/assistant";
import { setStreamFrame } from "../../ui/src/assistant/live";
import { takeAccount } from "../../ui/src/shell/account";
import { installTokens, useUi } from "../../ui/src/ui";

const FILM = "prj_bench";
const CHAT = "conv_bench";
const MESSAGES = 500;
const DELTAS = 3000;
const RATE = 200;
// 20 characters each; every tenth ends a paragraph.
const piece = (n: number) => (n % 10 === 9 ? "word and more text\n\n" : "word and more text. ");

const text = (i: number) =>
  `## Shot ${i}\n\nThe **harbour** at dusk, seen from the *breakwater*: keep the lamp in frame.\n\n- wide on the water\n- close on the keeper's hands\n\n\`lens 35mm\` and [notes](https://example.com/${i})`;
const MESSAGES_ANSWER = Array.from({ length: MESSAGES }, (_, i) => ({
  id: "msg_" + i,
  role: i % 2 ? "assistant" : "user",
  body: [{ type: "text", text: i % 2 ? text(i) : "What about shot " + i + "?" }],
  created_at: "2026-12-01 10:00:00",
}));
const ANSWERS: Record<string, unknown> = {
  project_access: { development: true, owner: null, role: "owner" },
  list_chats: [{ id: CHAT, project_id: FILM, kind: "chat", title: "Bench", branched_from: null, created_at: "2026-12-01 10:00:00", updated_at: "2026-12-01 10:00:00" }],
  messages: MESSAGES_ANSWER,
  chat_work: [],
  assistant_busy: [],
  list_runs: [],
  list_scenes: [],
  prices_shown: true,
  get_view_state: {},
};

let emit: ((e: unknown) => void) | null = null;
let seq = 0;
const send = (type: string, fields: Record<string, unknown>) => emit?.({ type, seq: ++seq, project_id: FILM, chat_id: CHAT, ...fields });

window.bench = async (variant) => {
  installTokens();
  // The reference renders each delta as it comes.
  if (variant === "every-delta") setStreamFrame((run) => flushSync(run));
  resetBackend({
    invoke: async (c) => structuredClone(ANSWERS[c] ?? null),
    invokeBytes: async () => null,
    listen: async (handler) => ((emit = handler), () => (emit = null)),
  });
  takeAccount({ phase: "signed_in", online: true, refused: null, user: { name: "Ada Park", email: "ada@example.com", photo: null, initial: "A" } });
  useUi.getState().open(FILM);
  useUi.getState().openChat(CHAT);
  const root = createRoot(document.getElementById("root")!);
  flushSync(() =>
    root.render(
      <main className="film" data-screen="film" style={{ height: "100vh" }}>
        <aside className="assistant-slot">
          <AssistantPanel film={FILM} />
        </aside>
      </main>,
    ),
  );
  // The chat's 500 messages are shown before the turn starts.
  while (document.querySelectorAll("[data-role]").length === 0) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 300));
  send("assistant_state", { state: "streaming" });
  await new Promise((r) => setTimeout(r, 50));

  let longest = 0;
  let frames = 0;
  let last = performance.now();
  let measuring = true;
  const frame = (now: number) => {
    longest = Math.max(longest, now - last);
    last = now;
    frames += 1;
    if (measuring) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const started = performance.now();
  // Each delta is an event of its own, 5 ms apart, as the hub delivers them.
  await new Promise<void>((done) => {
    for (let n = 0; n < DELTAS; n++) setTimeout(() => send("assistant_delta", { text: piece(n) }), (n * 1000) / RATE);
    setTimeout(done, (DELTAS * 1000) / RATE + 200);
  });
  measuring = false;
  const streamed = document.querySelector<HTMLElement>("[data-live-turn] [data-streamed]");
  const renders = Number(streamed?.dataset.renders ?? 0);
  return {
    "deltas sent": DELTAS,
    "characters shown": Number(streamed?.dataset.streamed ?? 0),
    "streamed text renders": renders,
    "deltas per render": +(DELTAS / Math.max(1, renders)).toFixed(1),
    "longest frame ms": Math.round(longest),
    "frames": frames,
    "wall ms": Math.round(performance.now() - started),
  };
};
