// The composer's pending patch: changes show at once and go out together 400 ms after the last
// one (at once for choices and before generating). Fields changed after a patch went out keep
// their local values when its answer arrives, so typing on is never undone.

import type { GenSettings } from "./settings";

export const PATCH_AFTER = 400;

export type PatchField = "prompt" | "model_id" | "aspect" | "count" | "resolution";
export type GenPatch = Partial<Pick<GenSettings, PatchField>>;

export class PendingPatch {
  private waiting: GenPatch = {};
  private sent: GenPatch = {};
  private timer: ReturnType<typeof setTimeout> | undefined;
  private flight: Promise<void> = Promise.resolve();

  constructor(
    private readonly send: (patch: GenPatch) => Promise<unknown>,
    private readonly changed: () => void,
    private readonly failed: (failure: unknown) => void = () => {},
  ) {}

  /** The server's settings with what is not answered yet laid over them. */
  over(settings: GenSettings): GenSettings {
    return { ...settings, ...this.sent, ...this.waiting };
  }

  get idle(): boolean {
    return Object.keys(this.waiting).length === 0 && Object.keys(this.sent).length === 0;
  }

  change(patch: GenPatch, now = false): void {
    this.waiting = { ...this.waiting, ...patch };
    this.changed();
    clearTimeout(this.timer);
    if (now) void this.flush();
    else this.timer = setTimeout(() => void this.flush(), PATCH_AFTER);
  }

  /** Sends what waits; resolves once every patch sent so far is answered. */
  flush(): Promise<void> {
    clearTimeout(this.timer);
    if (Object.keys(this.waiting).length > 0) {
      const patch = this.waiting;
      this.waiting = {};
      this.sent = { ...this.sent, ...patch };
      const previous = this.flight;
      this.flight = previous
        .then(() => this.send(patch))
        .then(
          () => this.answered(patch),
          (failure) => (this.answered(patch), this.failed(failure)),
        );
    }
    return this.flight;
  }

  /** Forgets what a send carried, unless a later send carries the field again. */
  private answered(patch: GenPatch): void {
    const left: GenPatch = { ...this.sent };
    for (const k of Object.keys(patch) as PatchField[]) if (left[k] === patch[k]) delete left[k];
    this.sent = left;
    this.changed();
  }

  /** Drops what waits (a whole new state replaces it). */
  drop(): void {
    clearTimeout(this.timer);
    this.waiting = {};
  }
}
