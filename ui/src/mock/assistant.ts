// The mock's assistant: the person's chats of each film, their messages and recorded turns, and a
// simulated turn that streams its events as the core's hub writes them (assistant_state,
// assistant_activity, assistant_step, assistant_delta, context_usage, message_added, turn_ended).

import type { Film } from "./data";
import * as rec from "./records";
import { refuse, type Row, type Answer } from "./records";
import { PROVIDER_NAMES, type MockSettings } from "./settings";

type Args = Record<string, any>;

/** What the assistant needs of the core around it. */
export interface AssistantHost {
  film(id: unknown): Film;
  emit(type: string, fields?: Record<string, unknown>): void;
  runs: Row[];
}

export interface MockStep {
  id: string;
  icon: string;
  title: string;
  detail: string | null;
  state: string;
}

interface TurnRecord {
  id: string;
  chat: string;
  after: string | null;
  started: number;
  last: number;
  ended: number | null;
  steps: MockStep[];
  text: string;
  timers: ReturnType<typeof setTimeout>[];
}

const REPLY =
  "Here's a thought for **S01**: keep the lighthouse beam in frame as it passes.\n\n" +
  "- Open wide on the harbour\n- Cut to the keeper's hands on the rail\n\nWant me to draft the prompts?";
const CONTEXT_MAX = 200_000;

const text = (m: Row) => (Array.isArray(m.body) ? m.body.map((b: Row) => (typeof b.text === "string" ? b.text : "")).join("") : "");
const words = (s: string) => s.trim().split(/\s+/).filter(Boolean);

export class MockAssistant {
  /** Per film, its chats in the order they were made. */
  readonly chats = new Map<string, Row[]>();
  readonly messages = new Map<string, Row[]>();
  readonly turns = new Map<string, TurnRecord[]>();
  /** Chats that sent since the program started (the model sessions). */
  readonly sessions = new Set<string>();
  /** Chats whose turn runs. */
  readonly running = new Map<string, TurnRecord>();
  /** Held turns run no script: the test streams and ends them. */
  hold = false;
  /** The next reply of a simulated turn. */
  reply = REPLY;
  /** Milliseconds between the simulated turn's phases. */
  pace = 120;
  private used = 1_800;

  constructor(
    private readonly host: AssistantHost,
    private readonly settings: MockSettings,
  ) {}

  busy(chatId: string): boolean {
    return this.running.has(chatId);
  }

  private of(projectId: unknown): Row[] {
    const f = this.host.film(projectId);
    let list = this.chats.get(f.id);
    if (!list) this.chats.set(f.id, (list = []));
    return list;
  }

  private live(projectId: unknown): Row[] {
    return [...this.of(projectId)].sort((a, b) => (b.updated_at + b.created_at).localeCompare(a.updated_at + a.created_at) || 1);
  }

  private mayEdit(f: Film): void {
    if (f.role === "viewer") refuse("You can view this film");
  }

  private mayDevelop(f: Film): boolean {
    return f.role !== "viewer";
  }

  /** The chat, its film and its messages; the not-found sentence when there is none. */
  chat(chatId: unknown): [Row, Film, Row[]] {
    for (const [film, list] of this.chats) {
      const c = list.find((x) => x.id === chatId);
      if (c) {
        if (!this.messages.has(c.id)) this.messages.set(c.id, []);
        return [c, this.host.film(film), this.messages.get(c.id)!];
      }
    }
    return refuse("That chat no longer exists");
  }

  private chatIn(projectId: unknown, chatId: unknown): [Row, Film, Row[]] {
    const f = this.host.film(projectId);
    this.mayEdit(f);
    const found = this.chat(chatId);
    if (found[1].id !== f.id) refuse("That chat belongs to another project");
    return found;
  }

  private newChat(f: Film, kind: string, branchedFrom: string | null = null): Row {
    const c = rec.chat(f.id, kind, "", branchedFrom);
    this.of(f.id).push(c);
    this.messages.set(c.id, []);
    return c;
  }

  /** Adds a message to the chat, announced as the core does. */
  post(chatId: string, role: string, body: unknown): Row {
    const [c, f, list] = this.chat(chatId);
    const m = { id: rec.newId("msg"), role, body, created_at: rec.stamp() };
    list.push(m);
    c.updated_at = m.created_at;
    this.host.emit("message_added", { project_id: f.id, chat_id: c.id, message_id: m.id });
    return m;
  }

  private state(f: Film, chat: string, state: string): void {
    this.host.emit("assistant_state", { project_id: f.id, chat_id: chat, state });
  }

  // ---- a turn

  private send(chatId: string, turn: Args): null {
    const [c, f, list] = this.chat(chatId);
    const empty =
      String(turn.text ?? "").trim() === "" &&
      !(turn.uploads?.length || turn.images?.length || turn.files?.length || turn.videos?.length || turn.batchRun || turn.focusImage);
    if (empty) refuse("empty message");
    if (this.running.has(c.id)) refuse("The assistant is answering. Press Stop to interrupt.");
    this.state(f, c.id, "starting");
    const refused = this.refusal(c.id);
    if (refused) {
      this.state(f, c.id, "idle");
      refuse(refused);
    }
    this.sessions.add(c.id);
    if (!c.title && String(turn.text ?? "").trim()) c.title = words(String(turn.text)).slice(0, 6).join(" ");
    const blocks: Row[] = [{ type: "text", text: String(turn.text ?? "").trim() }];
    if (turn.screen) blocks.push({ type: "screen", text: turn.screen });
    const mine = this.post(c.id, "user", blocks);
    this.host.emit("chats_changed", { project_id: f.id });
    const t: TurnRecord = { id: rec.newId("turn"), chat: c.id, after: mine.id, started: Date.now(), last: Date.now(), ended: null, steps: [], text: "", timers: [] };
    this.running.set(c.id, t);
    const turns = this.turns.get(c.id) ?? [];
    turns.push(t);
    this.turns.set(c.id, turns);
    void list;
    this.state(f, c.id, "streaming");
    if (!this.hold) this.script(t, f);
    return null;
  }

  private refusal(chatId: string): string | null {
    const budget = this.settings.budget();
    if (budget > 0 && this.settings.usage.usedUsd >= budget) {
      return `The monthly assistant API estimate has reached $${budget.toFixed(2)}. Open Settings → Assistant to increase its limit.`;
    }
    const { provider, modelId } = this.settings.modelOf(chatId);
    const name = PROVIDER_NAMES[provider] ?? provider;
    if (this.settings.refusedKeys.has(provider)) {
      return `The keyring didn't let Quorvella read the ${name} API key. Allow access, then restart the app or save the key again.`;
    }
    if (!this.settings.keys.has(provider)) {
      const a = provider === "google" ? "a" : "an";
      return `No ${name} API key for ${modelId}. Open Settings → Assistant, add ${a} ${name} key, then try again.`;
    }
    return null;
  }

  /** The simulated turn: an activity, a step, the reply in pieces, the message, the end. */
  private script(t: TurnRecord, f: Film): void {
    const at = (ms: number, fn: () => void) => t.timers.push(setTimeout(fn, ms));
    const step: MockStep = { id: rec.newId("step"), icon: "book-open", title: "Read the Brief", detail: null, state: "running" };
    at(this.pace, () => this.activity(t.chat, "Reading the Brief"));
    at(this.pace * 2, () => this.step(t.chat, step));
    at(this.pace * 4, () => this.step(t.chat, { ...step, state: "done", detail: "2 scenes" }));
    const pieces = this.reply.match(/[\s\S]{1,12}/g) ?? [];
    pieces.forEach((p, i) => at(this.pace * 5 + i * 30, () => this.delta(t.chat, p)));
    at(this.pace * 6 + pieces.length * 30, () => this.end(t.chat, "done"));
  }

  activity(chatId: string, text: string): void {
    const [c, f] = this.chat(chatId);
    this.host.emit("assistant_activity", { project_id: f.id, chat_id: c.id, text });
  }

  step(chatId: string, s: MockStep): void {
    const [c, f] = this.chat(chatId);
    const t = this.running.get(c.id);
    if (!t) return;
    const at = t.steps.findIndex((x) => x.id === s.id);
    if (at >= 0) t.steps[at] = { ...s };
    else t.steps.push({ ...s });
    t.last = Date.now();
    this.host.emit("assistant_step", { project_id: f.id, chat_id: c.id, turn_id: t.id, step_id: s.id, icon: s.icon, title: s.title, detail: s.detail, state: s.state });
  }

  delta(chatId: string, text: string): void {
    const [c, f] = this.chat(chatId);
    const t = this.running.get(c.id);
    if (!t) return;
    t.text += text;
    this.host.emit("assistant_delta", { project_id: f.id, chat_id: c.id, text });
  }

  /** Ends the running turn: "done" keeps its text as a message; a failure posts its notice. */
  end(chatId: string, outcome: "done" | "failed" | "interrupted", error: { error_class?: string; message?: string } | null = null): void {
    const [c, f] = this.chat(chatId);
    const t = this.running.get(c.id);
    if (!t) return;
    for (const timer of t.timers) clearTimeout(timer);
    this.running.delete(c.id);
    t.ended = Date.now();
    for (const s of t.steps) if (s.state === "running") s.state = outcome === "done" ? "done" : "failed";
    if (t.text) this.post(c.id, "assistant", [{ type: "text", text: t.text }]);
    this.used += 2_400 + t.text.length;
    this.host.emit("context_usage", { project_id: f.id, chat_id: c.id, used: this.used, max: CONTEXT_MAX });
    if (outcome === "failed") this.post(c.id, "notice", { kind: "turn_error", message: error?.message ?? "The assistant stopped." });
    this.host.emit("turn_ended", {
      project_id: f.id,
      chat_id: c.id,
      outcome,
      error_class: outcome === "done" ? null : (error?.error_class ?? (outcome === "interrupted" ? "interrupted" : "provider")),
      message: outcome === "done" ? null : (error?.message ?? null),
    });
    this.state(f, c.id, "idle");
  }

  private work(chatId: string): Row[] {
    return (this.turns.get(chatId) ?? [])
      .filter((t) => t.steps.length > 0)
      .map((t) => ({
        id: t.id,
        after: t.after,
        seconds: Math.max(1, Math.round(((t.ended ?? t.last) - t.started) / 1000)),
        open: t.ended === null,
        steps: t.steps.map((s) => ({ ...s })),
      }));
  }

  // ---- sample cards and runs, for working on the page

  /** Posts one card of every kind in the chat. */
  seedCards(chatId: string): void {
    const [, f] = this.chat(chatId);
    const runs = this.host.runs.filter((r) => r.project_id === f.id && !r.settings?.video && r.images?.length);
    const images: string[] = runs.flatMap((r) => r.images.map((i: Row) => i.id));
    const settings = runs[0]?.settings ?? rec.settings("A lighthouse at dusk");
    const cards: Row[] = [
      { kind: "options", question: "Which way for the opening?", options: [{ label: "Wide harbour", recommended: true }, { label: "Close on the keeper" }], chosen: null },
      { kind: "prompt", prompt: "Boats under a low orange sky, 35mm, soft haze", settings: { ...settings, prompt: "Boats under a low orange sky, 35mm, soft haze" } },
      { kind: "video_prompt", prompt: "Slow push-in on the lighthouse as the beam turns", settings: rec.videoSettings("Slow push-in on the lighthouse as the beam turns"), start: images[0] ?? null, end: images[1] ?? null, count: 2, sound: true },
      { kind: "unlike", image_id: images[0] ?? null, places: ["S01", "the film canvas"], done: false },
      { kind: "library_change", summary: "Added Mira (Young) to Characters", tool: "create_variant", undone: false },
      { kind: "brief_updated", summary: "Tightened the logline", undone: false },
      { kind: "library_refused", summary: "Rename the asset Mira to Mirabel", tool: "rename_asset", request: { name: "Mirabel" } },
      { kind: "batch", run_id: runs[0]?.id ?? null },
      { kind: "image", image_ids: images.slice(0, 3) },
      { kind: "file", files: [{ id: "file_1", name: "Treatment.pdf", pages: 12 }] },
      { kind: "video", videos: [{ id: "vid_1", number: 3, scene_id: null }] },
    ];
    for (const body of cards) this.post(chatId, "card", body);
  }

  /** A run the assistant prepared that waits for the person. */
  prepareRun(projectId: string, sceneId: string | null, price = 0.24): Row {
    const r = rec.run(projectId, sceneId, rec.settings("Gulls over the breakwater, long lens"), "awaiting_confirm", { origin: "assistant", est_cost_usd: price });
    this.host.runs.push(r);
    this.host.emit("run_changed", { project_id: projectId, run_id: r.id });
    return r;
  }

  // ---- the answers, by command

  readonly answers: Record<string, Answer> = {
    list_chats: (a) => {
      const f = this.host.film(a.projectId);
      if (f.role !== "viewer" && this.of(f.id).length === 0) this.newChat(f, "chat");
      return this.live(f.id).map((c) => ({ ...c }));
    },
    create_chat: (a) => {
      const f = this.host.film(a.projectId);
      this.mayEdit(f);
      if (a.kind !== "chat" && a.kind !== "development") refuse("A chat is a chat or a development chat");
      if (a.kind === "development" && !this.mayDevelop(f)) refuse("Only people with Development access start development chats");
      const c = this.newChat(f, a.kind);
      this.host.emit("chats_changed", { project_id: f.id });
      return { ...c };
    },
    rename_chat: (a) => {
      const [c, f] = this.chatIn(a.projectId, a.chatId);
      const title = words(String(a.title)).join(" ");
      if ([...title].length > 80) refuse("Chat names are at most 80 characters");
      c.title = title;
      this.host.emit("chats_changed", { project_id: f.id });
      return { ...c };
    },
    branch_chat: (a) => {
      const [from, f, list] = this.chatIn(a.projectId, a.chatId);
      const at = list.findIndex((m) => m.id === a.messageId);
      if (at < 0) refuse("That message isn't in this chat");
      const c = this.newChat(f, from.kind, from.id);
      this.settings.chatModels.set(c.id, { ...this.settings.modelOf(from.id) });
      const copies = new Map<string, string>();
      const mine = this.messages.get(c.id)!;
      for (const m of list.slice(0, at + 1)) {
        const copy = { ...structuredClone(m), id: rec.newId("msg") };
        copies.set(m.id, copy.id);
        mine.push(copy);
      }
      const turns = (this.turns.get(from.id) ?? [])
        .filter((t) => t.after !== null && copies.has(t.after))
        .map((t) => ({ ...t, id: rec.newId("turn"), chat: c.id, after: copies.get(t.after!)!, ended: t.ended ?? t.last, timers: [], steps: t.steps.map((s) => ({ ...s, state: s.state === "running" ? "done" : s.state })) }));
      this.turns.set(c.id, turns);
      mine.push({ id: rec.newId("msg"), role: "notice", body: { kind: "branched", from: from.id, from_title: from.title }, created_at: rec.stamp() });
      this.host.emit("chats_changed", { project_id: f.id });
      return { ...c };
    },
    messages: (a) => structuredClone(this.chat(a.chatId)[2]),
    chat_work: (a) => this.work(this.chat(a.chatId)[0].id),
    assistant_busy: () => [...this.running.keys()],
    send_message: (a) => {
      const [, f] = this.chat(a.chatId);
      this.mayEdit(f);
      return this.send(String(a.chatId), a);
    },
    retry_turn: (a) => {
      const [c, f, list] = this.chat(a.chatId);
      this.mayEdit(f);
      const last = [...list].reverse().find((m) => m.role === "user");
      if (!last) refuse("Nothing to retry");
      return this.send(c.id, { text: text(last!), uploads: [] });
    },
    interrupt: (a) => {
      const [c] = this.chat(a.chatId);
      if (!this.sessions.has(c.id)) refuse("no assistant running");
      // The abort answers at once here; its events still arrive after this answer.
      this.end(c.id, "interrupted");
      return null;
    },
    continue_in_development: (a) => {
      const f = this.host.film(a.projectId);
      this.mayEdit(f);
      if (!this.mayDevelop(f)) refuse("Only people with Development access change the library");
      const found = [...this.chats.values()].flat().find((c) => (this.messages.get(c.id) ?? []).some((m) => m.id === a.messageId));
      if (!found) refuse("That message no longer exists");
      const [old, of] = this.chat(found!.id);
      if (of.id !== f.id) refuse("That chat belongs to another project");
      const card = this.messages.get(old.id)!.find((m) => m.id === a.messageId)!;
      const c = this.newChat(f, "development");
      const body = (card.body ?? {}) as Row;
      body.moved_to = c.id;
      this.host.emit("message_added", { project_id: f.id, chat_id: old.id, message_id: card.id });
      this.host.emit("chats_changed", { project_id: f.id });
      const summary = typeof body.summary === "string" ? body.summary : "Make the library change";
      const screen = `[Asked in the chat "${old.title}": ${typeof body.tool === "string" ? body.tool : ""} with ${JSON.stringify(body.request ?? null)}]`;
      this.send(c.id, { text: summary, uploads: [], screen });
      return { ...c };
    },
    undo_card: (a) => {
      const f = this.host.film(a.projectId);
      this.mayEdit(f);
      for (const c of this.of(f.id)) {
        const m = (this.messages.get(c.id) ?? []).find((x) => x.id === a.messageId && x.role === "card");
        if (!m) continue;
        if (m.body?.undone) refuse("That change can't be undone anymore");
        m.body = { ...m.body, undone: true };
        this.host.emit("message_added", { project_id: f.id, chat_id: c.id, message_id: m.id });
        return null;
      }
      return refuse("That change can't be undone anymore");
    },
  };
}
