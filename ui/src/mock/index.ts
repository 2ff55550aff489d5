import type { Backend } from "../commands/bridge";
import { MockCore, type MockEvent } from "./core";
import { MOCK_PICTURE } from "../files/answers";

export { MockCore } from "./core";
export type { MockEvent } from "./core";
export { MOCK_DOWNLOADS, MOCK_EXPORTS, MOCK_PICTURE } from "../files/answers";

/** The hook for working on the page and for its browser tests. */
export interface MockHook {
  core: MockCore;
  inject(events: MockEvent[]): void;
  /** The next call (of `command` only, when given) fails with the sentence. */
  failNext(sentence: string, command?: string): void;
  setRole(role: string, projectId?: string): void;
  changePrice(price: number | string): void;
  stepRuns(): void;
  holdRuns(hold: boolean): void;
  /** Puts a run in any status (failed, unknown, collect_failed, awaiting_confirm…) with a note. */
  setRunStatus(runId: string, status: string, note?: string | null): void;
  setHere(hash: string, here: boolean): void;
  setPhase(phase: string): void;
  /** Ends the waiting browser sign-in: signed in, or refused for `refused`; false when none waits. */
  finishSignIn(refused?: string): boolean;
  /** A new sync status (state, pending, projects), sent as the core's "sync_status" event. */
  setSync(status: { state?: string; pending?: number; projects?: string[] }): void;
  setOnline(online: boolean): void;
  /** Shows `address` as refused and has the service refuse it from here on; null clears. */
  setRefused(address: string | null): void;
  /** How many changes "unsaved_changes" counts. */
  setUnsaved(count: number): void;
  /** The next n "canvas_apply" calls answer that the data is busy. */
  busyNext(n: number): void;
  /** Someone else saves the film's Brief. */
  editBrief(projectId: string, text: string): void;
  /** The running Brief draft ends with `text`, or fails (text null) with `failed` as its message. */
  endDraft(projectId: string, text: string | null, failed?: string | null): void;
  /** A new notification for the person (missing members null), announced as the core does. */
  notify(n: Record<string, unknown>): void;
  /** The notification is read elsewhere (another computer), announced as the core does. */
  readElsewhere(id: string): void;
  /** Who is in the film now (the full list), sent as the core's "people_here"; missing members as the core writes them. */
  peopleHere(projectId: string, people: Record<string, unknown>[]): void;
  /** Cursor changes of others in the film, sent as the core's "cursors"; a place of null withdraws one. */
  cursors(projectId: string, cursors: Record<string, unknown>[]): void;
  /** Held, a sent turn runs no script: core.assistant's delta, step and activity drive it. */
  holdTurns(hold: boolean): void;
  /** Ends the chat's running turn: done, or failed with the error (error_class, message). */
  endTurn(chatId: string, error?: { error_class?: string; message?: string } | null): void;
  /** The cloud refuses the user's change of canvas items: "change_refused" with their ids, then the items back where they were. */
  refuseCanvasChange(projectId: string, canvasId: string, back: { id: string; x: number; y: number }[], text: string): void;
}

declare global {
  interface Window {
    __mock?: MockHook;
    /** Set by a page before the mock loads: run on the new core before it answers anything. */
    __mockSetup?: (mock: MockHook) => void;
  }
}

let core: MockCore | undefined;

function hook(c: MockCore): MockHook {
  return {
    core: c,
    inject: (events) => c.inject(events),
    failNext: (sentence, command) => ((c.failing = sentence), (c.failingCommand = command)),
    setRole: (role, projectId) => c.setRole(role, projectId),
    changePrice: (price) => c.changePrice(price),
    stepRuns: () => c.stepRuns(),
    holdRuns: (hold) => (c.holdRuns = hold),
    setRunStatus: (runId, status, note = null) => c.setRunStatus(runId, status, note),
    setHere: (hash, here) => (here ? c.notHere.delete(hash) : c.notHere.add(hash)),
    setPhase: (phase) => c.setPhase(phase),
    finishSignIn: (refused) => c.account.finishSignIn(refused),
    setSync: (status) => c.account.setSync(status),
    setOnline: (online) => c.account.setOnline(online),
    setRefused: (address) => c.account.setRefused(address),
    setUnsaved: (count) => (c.account.unsaved = count),
    busyNext: (n) => (c.work.canvas.busy = n),
    editBrief: (projectId, text) => c.work.editBriefOutside(projectId, text),
    endDraft: (projectId, text, failed) => c.work.endDraft(projectId, text, failed),
    notify: (n) => c.bell.add(n),
    readElsewhere: (id) => void c.bell.markRead((n) => n.id === id),
    peopleHere: (projectId, people) =>
      c.emit("people_here", {
        project_id: projectId,
        people: people.map((p) => ({ user_id: "", name: "", photo_url: null, colour: 0, tab: null, place: null, ...p })),
      }),
    cursors: (projectId, cursors) =>
      c.emit("cursors", {
        project_id: projectId,
        cursors: cursors.map((x) => ({ mac: "", user_id: "", name: "", colour: 0, place: null, x: 0, y: 0, sel: [], ...x })),
      }),
    holdTurns: (hold) => (c.assistant.hold = hold),
    endTurn: (chatId, error = null) => c.assistant.end(chatId, error ? "failed" : "done", error),
    refuseCanvasChange: (projectId, canvasId, back, text) => c.work.canvas.refuseChange(projectId, canvasId, back, text),
  };
}

/** The page's back end outside the shell: one in-memory core, with window.__mock beside it. */
export function mockBackend(fresh = false): Backend {
  if (!core || fresh) {
    core = new MockCore();
    if (typeof window !== "undefined") {
      window.__mock = hook(core);
      window.__mockSetup?.(window.__mock);
    }
  }
  const c = core;
  return {
    invoke: (command, args) => c.invoke(command, args),
    invokeBytes: (command, _body, _headers, plain) => c.invoke(command, plain),
    listen: async (handler) => c.listen(handler),
  };
}

/** The file pickers' answer outside the shell. */
export function pickFile(): string {
  return MOCK_PICTURE;
}
