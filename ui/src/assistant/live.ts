// The turn in progress, from the open chat's events: its activity, its steps and the streamed
// text, which is joined once per animation frame however many deltas arrive in it.

export interface Step {
  id: string;
  icon: string;
  title: string;
  detail: string | null;
  state: string;
}

export interface Turn {
  id: string;
  after: string | null;
  seconds: number;
  open: boolean;
  steps: Step[];
}

export interface Live {
  busy: boolean;
  turnId: string | null;
  activity: string | null;
  steps: Step[];
  /** When the turn began (ms) and after which message. */
  started: number | null;
  after: string | null;
  /** Whether text has streamed in (the indicator says "Writing" then, else "Thinking"). */
  writing: boolean;
}

export const IDLE: Live = { busy: false, turnId: null, activity: null, steps: [], started: null, after: null, writing: false };

export interface TurnEvent {
  type: string;
  [field: string]: unknown;
}

/** The live turn after one event; `ended` receives the finished turn of a "turn_ended". */
export function step(live: Live, e: TurnEvent, now: number, lastMessage: string | null, ended?: (t: Turn) => void): Live {
  switch (e.type) {
    case "assistant_state": {
      const state = String(e.state);
      if (state === "starting" || state === "streaming") {
        return { ...live, busy: true, started: live.started ?? now, after: live.started === null ? lastMessage : live.after };
      }
      // A send refused while it was prepared ends with "idle" and no turn.
      return live.steps.length === 0 && !live.writing ? IDLE : { ...live, busy: false };
    }
    case "assistant_activity":
      return { ...live, busy: true, activity: String(e.text) };
    case "assistant_step": {
      const s: Step = { id: String(e.step_id), icon: String(e.icon), title: String(e.title), detail: typeof e.detail === "string" ? e.detail : null, state: String(e.state) };
      const at = live.steps.findIndex((x) => x.id === s.id);
      const steps = at >= 0 ? live.steps.map((x, i) => (i === at ? s : x)) : [...live.steps, s];
      return { ...live, busy: true, turnId: String(e.turn_id), steps, started: live.started ?? now, after: live.started === null ? lastMessage : live.after };
    }
    case "assistant_delta":
      return live.writing && live.activity === null ? live : { ...live, busy: true, writing: true, activity: null };
    case "turn_ended": {
      const done = e.outcome === "done";
      const steps = live.steps.map((s) => (s.state === "running" ? { ...s, state: done ? "done" : "failed" } : s));
      const seconds = Math.max(1, Math.round((now - (live.started ?? now)) / 1000));
      if (steps.length) ended?.({ id: live.turnId ?? "live", after: live.after ?? lastMessage, seconds, open: false, steps });
      return IDLE;
    }
  }
  return live;
}

/** Seeds the live turn from the chat's last open turn, when the chat is busy. */
export function seed(busy: boolean, turns: readonly Turn[], now: number): Live {
  if (!busy) return IDLE;
  const open = [...turns].reverse().find((t) => t.open);
  if (!open) return { ...IDLE, busy: true, started: now };
  return { ...IDLE, busy: true, turnId: open.id, steps: open.steps.map((s) => ({ ...s })), started: now - open.seconds * 1000, after: open.after };
}

type Frame = (run: () => void) => void;
let nextFrame: Frame = (run) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  else setTimeout(run, 16);
};
/** How new streams wait for a frame (a benchmark's reference shows every delta at once). */
export function setStreamFrame(frame: Frame): void {
  nextFrame = frame;
}

/** Streamed text: deltas gather and are shown together at the next animation frame. */
export class Stream {
  private shown = "";
  private pending = "";
  private asked = false;
  private readonly listeners = new Set<() => void>();
  constructor(private readonly frame: Frame = (run) => nextFrame(run)) {}

  push(text: string): void {
    this.pending += text;
    if (this.asked) return;
    this.asked = true;
    this.frame(() => {
      this.asked = false;
      if (!this.pending) return;
      this.shown += this.pending;
      this.pending = "";
      this.tell();
    });
  }

  clear(): void {
    this.pending = "";
    if (this.shown === "") return;
    this.shown = "";
    this.tell();
  }

  text = (): string => this.shown;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private tell(): void {
    for (const l of [...this.listeners]) l();
  }
}
