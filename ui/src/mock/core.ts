import { commandEntry } from "../commands/contract";
import { MockAccount } from "./account";
import { MockAssistant } from "./assistant";
import { MockBell } from "./bell";
import { MockPeople } from "./people";
import { USER, sampleFilms, sampleWorkspaces, type Film, type Workspace } from "./data";
import * as rec from "./records";
import { MockSettings } from "./settings";
import { Refusal, refuse, type Answer } from "./records";
import { Work } from "./work";

type Args = Record<string, any>;

export interface MockEvent {
  type: string;
  seq?: number;
  [field: string]: unknown;
}

type Run = rec.Row;

const IN_PROGRESS = ["awaiting_confirm", "submitting", "queued", "running", "collecting"];
const STEPS: Record<string, string> = { submitting: "queued", queued: "running", running: "collecting", collecting: "done" };

const VIEW_KEY_MAX = 200;
const VIEW_VALUE_MAX = 4096;
const VIEW_TOTAL_MAX = 16384;
const FORGETTABLE = ["quorvella.tree.", "quorvella.tabs.", "quorvella.chat."];

// Commands that change a film and that a viewer may still use (or whose own check answers).
const VIEWER_MAY = new Set([
  "set_active_scene", "leave_film", "home_of_film", "bring_opened", "bring_one", "bring_retry",
  "show_project_in_finder", "trash_list", "canvas_apply", "canvas_set_state", "list_chats", "export_project", "export_image", "export_video",
  "delete_project", "restore_project", "thread_opened", "media_here", "live_here", "live_cursor",
  "note_reply", "note_reply_edit", "note_reply_delete", "video_note_add", "video_note_edit", "video_note_delete",
  "export_video", "save_frame", "project_saved", "add_upload", "add_upload_bytes", "send_message", "create_chat",
]);

const bytes = (text: string) => new TextEncoder().encode(text).length;

const { stamp, hex } = rec;

/** The in-memory back end: films, places, runs, view state; every change announced as the core does. */
export class MockCore {
  films: Film[] = sampleFilms();
  workspaces: Workspace[] = sampleWorkspaces();
  place: string | null = null;
  /** Workspaces are an account feature the server may leave off. */
  workspacesOn = true;
  view = new Map<string, [unknown, number]>();
  runs: Run[] = [];
  intents = new Map<string, string>();
  // The person answered "Not now" before; null asks again at the next start.
  bringAsked: string | null = "not_now";
  bringing = new Set<string>();
  notHere = new Set<string>();
  price: number | string | null = null;
  priceChanged = false;
  holdRuns = false;
  failing: string | undefined;
  /** Only this command takes the failure; any command when unset. */
  failingCommand: string | undefined;
  calls: { command: string; args: Args }[] = [];
  private seq = 0;
  private readonly handlers = new Set<(e: MockEvent) => void>();
  /** Everything inside the films, and the account's settings and keys. */
  readonly work = new Work(this);
  /** Who is signed in, the sign-ins, and the sync status. */
  readonly account = new MockAccount(this);
  /** Members of films and workspaces, the people search, and where the window is. */
  readonly people = new MockPeople(this);
  /** The notifications and their banners. */
  readonly bell = new MockBell(this);
  /** The person settings, keys, the assistant's models and the routing settings. */
  readonly settings: MockSettings = new MockSettings(
    { emit: (t, f) => this.emit(t, f), signedIn: () => this.signedIn(), online: () => this.online(), films: this.films, answering: (id): boolean => this.assistant.busy(id) },
    this.work,
  );
  /** The chats and the simulated turns. */
  readonly assistant: MockAssistant = new MockAssistant(this, this.settings);

  constructor() {
    for (const f of this.films) this.work.of(f.id);
  }

  listen(handler: (e: MockEvent) => void): () => void {
    this.handlers.add(handler);
    return () => this.handlers.delete(handler);
  }

  /** Numbers the events and delivers them after the current task. */
  emit(type: string, fields: Record<string, unknown> = {}): void {
    this.deliver({ type, ...fields });
  }

  /** Events with chosen numbers: the count goes on from the last one given. */
  inject(events: MockEvent[]): void {
    for (const e of events) this.deliver(e);
  }

  private deliver(e: MockEvent): void {
    const event = typeof e.seq === "number" ? e : { ...e, seq: this.seq + 1 };
    this.seq = event.seq as number;
    setTimeout(() => {
      for (const h of [...this.handlers]) h(event);
    }, 0);
  }

  async invoke(command: string, args: Args): Promise<unknown> {
    this.calls.push({ command, args });
    await Promise.resolve();
    if (this.failing !== undefined && (this.failingCommand === undefined || this.failingCommand === command)) {
      const sentence = this.failing;
      this.failing = undefined;
      this.failingCommand = undefined;
      throw sentence;
    }
    const answer = this.answers[command];
    if (!answer) throw "mock: unknown command " + command;
    const entry = commandEntry(command);
    for (const key of entry?.args ?? []) {
      if (!(key in args)) throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    }
    try {
      if (typeof args.projectId === "string" && entry && entry.set !== "read" && !VIEWER_MAY.has(command)) {
        this.mayEdit(args.projectId);
      }
      return answer(args);
    } catch (failure) {
      throw failure instanceof Refusal ? failure.message : failure;
    }
  }

  // ---- films and places

  syncState(): string {
    return this.account.online ? this.account.sync.state : "offline";
  }

  signedIn(): boolean {
    return this.account.signedIn();
  }

  online(): boolean {
    return this.account.online;
  }

  get phase(): string {
    return this.account.phase;
  }

  private live(): Film[] {
    return this.films
      .filter((f) => !f.deleted_at && !f.left)
      .sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
  }

  film(id: unknown): Film {
    return this.films.find((f) => f.id === id && !f.left) ?? refuse("That project no longer exists");
  }

  private mayEdit(id: string): void {
    const f = this.films.find((x) => x.id === id);
    if (f?.role === "viewer") refuse("You can view this film");
  }

  private project(f: Film) {
    const { id, name, slug, dir, context_path, context_version, created_at } = f;
    return { id, name, slug, dir, context_path, context_version, created_at };
  }

  private mine(w: string | null): boolean {
    return w !== null && this.workspaces.some((x) => x.id === w);
  }

  private sharedFilms(): Film[] {
    return this.live().filter((f) => f.account !== null && !this.mine(f.workspace_id));
  }

  /** The home place: off (null) signed out; a kept choice when it still counts; else the default. */
  private currentPlace(): string | null {
    if (!this.signedIn() || !this.workspacesOn) return null;
    if (this.place === "shared" || (this.place !== null && this.mine(this.place))) return this.place;
    const team = this.workspaces.find((w) => w.kind === "team");
    if (team) return team.id;
    if (this.sharedFilms().length > 0 || this.workspaces.length === 0) return "shared";
    return this.workspaces[0]!.id;
  }

  private places() {
    const place = this.currentPlace();
    if (place === null) return { on: false, list: [], current: null, shared: { count: 0, owner: null }, can_create: false };
    const shared = this.sharedFilms();
    return {
      on: true,
      list: this.workspaces.map(({ id, name, role, count, kind }) => ({ id, name, role, count, kind })),
      current: place === "shared" ? null : place,
      shared: { count: shared.length, owner: shared.find((f) => f.owner)?.owner ?? null },
      can_create: true,
    };
  }

  private lastActivity(f: Film): string {
    const mine = this.runs.filter((r) => r.project_id === f.id).map((r) => r.created_at);
    return mine.length ? mine.reduce((a, b) => (a > b ? a : b)) : f.created_at;
  }

  private cards() {
    const place = this.currentPlace();
    const kept = this.live().filter((f) => {
      if (place === null) return true;
      if (place === "shared") return f.account === null ? this.workspaces.length === 0 : !this.mine(f.workspace_id);
      return f.account === null || f.workspace_id === place;
    });
    return kept
      .map((f) => ({
        ...this.project(f),
        scene_count: f.scenes,
        last_activity: this.lastActivity(f),
        cover: f.cover.slice(0, 3),
        making: this.runs.some((r) => r.project_id === f.id && IN_PROGRESS.includes(r.status)),
        ...(f.bring ? { bring: f.bring } : {}),
        ...(f.owner ? { owner: f.owner, role: f.role } : {}),
        workspace_id: f.workspace_id,
      }))
      .sort((a, b) => (a.last_activity < b.last_activity ? 1 : a.last_activity > b.last_activity ? -1 : 0));
  }

  private createProject(name: string) {
    const trimmed = name.trim();
    if (!trimmed) refuse("project name is empty");
    const base = trimmed.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "project";
    let slug = base;
    for (let n = 2; this.films.some((f) => f.slug === slug); n++) slug = `${base}-${n}`;
    const place = this.currentPlace();
    const home = place !== null && place !== "shared" ? place : null;
    const f: Film = {
      id: "prj_" + hex(32),
      name: trimmed,
      slug,
      dir: `/mock/films/${slug}`,
      context_path: `/mock/films/${slug}/context.md`,
      context_version: 0,
      created_at: stamp(),
      account: this.signedIn() ? USER.id : null,
      workspace_id: this.signedIn() ? home : null,
      owner: null,
      role: this.signedIn() ? "owner" : null,
      scenes: 1,
      cover: [],
      deleted_at: null,
      left: false,
    };
    this.films.push(f);
    if (home) this.place = home;
    return this.project(f);
  }

  // ---- view state

  private patchView(patch: Args): null {
    const next = new Map(this.view);
    let high = Math.max(0, ...[...next.values()].map(([, n]) => n));
    for (const key of Object.keys(patch).sort()) {
      if (bytes(key) > VIEW_KEY_MAX) refuse("A view key is too long");
      const value = patch[key];
      if (value === null) {
        next.delete(key);
        continue;
      }
      if (bytes(JSON.stringify(value)) > VIEW_VALUE_MAX) refuse("That view setting is too big to remember");
      next.set(key, [value, ++high]);
    }
    const size = () => bytes(JSON.stringify(Object.fromEntries(next)));
    while (size() > VIEW_TOTAL_MAX) {
      const old = [...next.entries()]
        .filter(([k]) => FORGETTABLE.some((p) => k.startsWith(p)))
        .sort((a, b) => a[1][1] - b[1][1] || (a[0] < b[0] ? -1 : 1))[0];
      if (!old) refuse("Too much to remember about this window");
      next.delete(old![0]);
    }
    this.view = next;
    return null;
  }

  // ---- runs

  private generate(a: Args): string {
    const f = this.film(a.projectId);
    if (typeof a.intentId === "string" && this.intents.has(a.intentId)) return this.intents.get(a.intentId)!;
    if (f.role === "viewer") refuse("You can view this film");
    const w = this.work.of(f.id);
    const s = w.composer.state.settings;
    const { blocker } = this.answers.check_settings!({ projectId: f.id, settings: s }) as { blocker: { kind: string; text: string } | null };
    // The page never presses with an empty prompt; the other obstacles refuse as their sentence.
    if (blocker && blocker.kind !== "empty") refuse(blocker.text);
    if (this.priceChanged && a.acceptPrice !== this.price) refuse("price_changed:" + String(this.price ?? "unknown"));
    this.priceChanged = false;
    const run: Run = rec.run(f.id, String(a.sceneId), structuredClone(s), "submitting");
    this.runs.push(run);
    if (typeof a.intentId === "string") this.intents.set(a.intentId, run.id);
    this.emit("run_changed", { project_id: f.id, run_id: run.id });
    if (w.composer.pressed(w.composer.state.revision)) this.emit("generator_edited", { project_id: f.id });
    if (!this.holdRuns) this.autoStep(run);
    return run.id;
  }

  private autoStep(run: Run): void {
    setTimeout(() => {
      if (this.holdRuns || !IN_PROGRESS.includes(run.status)) return;
      this.step(run);
      this.autoStep(run);
    }, 700);
  }

  private step(run: Run): void {
    run.status = STEPS[run.status] ?? run.status;
    run.updated_at = stamp();
    this.work.finish(run);
    this.emit("run_changed", { project_id: run.project_id, run_id: run.id });
  }

  setRunStatus(runId: string, status: string, note: string | null): void {
    const run = this.runs.find((r) => r.id === runId);
    if (!run) return;
    run.status = status;
    run.status_note = note;
    run.updated_at = stamp();
    this.emit("run_changed", { project_id: run.project_id, run_id: run.id });
  }

  /** Moves every unfinished run one state on. */
  stepRuns(): void {
    for (const r of this.runs) if (IN_PROGRESS.includes(r.status)) this.step(r);
  }

  // ---- the answers, by command

  private readonly answers: Record<string, Answer> = {
    list_projects: () => this.live().map((f) => this.project(f)),
    project_cards: () => this.cards(),
    workspaces: () => this.places(),
    set_workspace: (a) => {
      this.place = typeof a.workspaceId === "string" ? a.workspaceId : "shared";
      return this.places();
    },
    home_of_film: (a) => {
      const f = this.films.find((x) => x.id === a.projectId);
      if (this.signedIn() && f && f.account !== null) this.place = this.mine(f.workspace_id) ? f.workspace_id : "shared";
      return this.places();
    },
    create_workspace: (a) => {
      const name = String(a.name).trim();
      if (!name) refuse("Give the workspace a name");
      if (!this.signedIn()) refuse("Sign in to share");
      const w: Workspace = { id: "wsp_" + hex(12), name, role: "admin", count: 1, kind: "team" };
      this.workspaces.push(w);
      this.place = w.id;
      this.emit("workspaces_changed");
      return this.places();
    },
    create_project: (a) => this.createProject(String(a.name)),
    rename_project: (a) => {
      const name = String(a.name).trim();
      if (!name) refuse("A project needs a name");
      const f = this.films.find((x) => x.id === a.projectId) ?? refuse("That project no longer exists");
      f.name = name;
      return this.project(f);
    },
    delete_project: (a) => {
      const f = this.film(a.projectId);
      if (f.role !== null && f.role !== "owner") refuse("Only the film's owner can do that.");
      if (this.runs.some((r) => r.project_id === f.id && IN_PROGRESS.includes(r.status))) {
        refuse("Wait for the images in progress to finish.");
      }
      f.deleted_at ??= stamp();
      return null;
    },
    show_project_in_finder: (a) => (this.film(a.projectId), null),
    leave_film: (a) => {
      const f = this.film(a.projectId);
      if (f.account === null) refuse("This film is only on this computer");
      if (!f.owner) refuse("The owner can't be changed");
      f.left = true;
      this.emit("project_context_changed", { project_id: f.id });
      return null;
    },
    project_trash: () =>
      this.films
        .filter((f) => f.deleted_at && !f.left && (f.role === null || f.role === "owner"))
        .sort((a, b) => (a.deleted_at! < b.deleted_at! ? 1 : -1))
        .map((f) => ({
          kind: "project",
          id: f.id,
          name: f.name,
          detail: f.scenes === 1 ? "1 scene" : `${f.scenes} scenes`,
          code: null,
          picture: f.cover[0] ?? null,
          note: false,
          deleted_at: f.deleted_at!,
        })),
    restore_project: (a) => {
      const f = this.films.find((x) => x.id === a.projectId) ?? refuse("That project isn't in Trash anymore");
      if (f.role !== null && f.role !== "owner") refuse("Only the film's owner can do that.");
      f.deleted_at = null;
      return null;
    },
    bring_ask: () => {
      const count = this.signedIn() ? this.local().length : 0;
      return { count, ask: count > 0 && this.bringAsked === null };
    },
    bring_answer: (a) => {
      if (!this.signedIn()) return 0;
      this.bringAsked = a.yes ? "yes" : "not_now";
      if (!a.yes) return 0;
      const queued = this.local();
      for (const f of queued) this.bringing.add(f.id);
      this.emit("bring_in", { project_id: "" });
      return queued.length;
    },
    bring_one: (a) => {
      const f = this.local().find((x) => x.id === a.projectId);
      if (!this.signedIn() || !f) return false;
      this.bringing.add(f.id);
      this.emit("bring_in", { project_id: f.id });
      return true;
    },
    bring_opened: (a) => (typeof a.projectId === "string" ? a.projectId : null),
    bring_retry: (a) => (this.emit("bring_in", { project_id: a.projectId }), null),
    update_state: () => null,
    update_now: () => false,
    flushed: () => null,
    get_view_state: () => Object.fromEntries([...this.view].map(([k, [v]]) => [k, v])),
    patch_view_state: (a) => this.patchView(a.patch ?? {}),
    media_here: (a) => !this.notHere.has(String(a.hash)),
    generate: (a) => this.generate(a),
    ...this.work.answers,
    ...this.account.answers,
    ...this.people.answers,
    ...this.bell.answers,
    ...this.settings.answers,
    ...this.assistant.answers,
  };

  private local(): Film[] {
    return this.live().filter((f) => f.account === null && !this.bringing.has(f.id));
  }

  /** A change of the account, announced as the core does. */
  setPhase(phase: string): void {
    this.account.setPhase(phase);
  }

  /** Switches the person's role in one film, or in every film shared with them. */
  setRole(role: string, projectId?: string): void {
    for (const f of this.films) if (projectId ? f.id === projectId : f.owner) f.role = role;
  }

  /** The generation service now quotes another price; the next press not at that price is refused. */
  changePrice(price: number | string): void {
    this.price = price;
    this.priceChanged = true;
  }
}
