import { failureText } from "./sentence";

export const NOT_PRICED = "This can't be priced right now. Try again later.";

const PRICE_CHANGED = "price_changed:";
const DECIMAL = /^(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

/** A price the core named after "price_changed:": a finite number of dollars, 0 or more; else null. */
export function priceOf(text: string): number | null {
  // Number() would take "" as 0 and "Infinity" as a price.
  if (!DECIMAL.test(text)) return null;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

export function dollars(price: number): string {
  return "$" + price.toFixed(2);
}

/** Asks the user to accept a changed price: the dialog's title and its action. */
export type ConfirmPrice = (title: string, action: string) => Promise<boolean>;

/**
 * Sends a generation with no accepted price; when the core answers that the price changed, asks
 * the user and sends it once more, with the same intent, at that price. Declining reports nothing.
 */
export async function generateAtPrice<T>(
  send: (acceptPrice: number | null) => Promise<T>,
  confirm: ConfirmPrice,
): Promise<T | undefined> {
  try {
    return await send(null);
  } catch (failure) {
    const text = failureText(failure);
    if (!text.startsWith(PRICE_CHANGED)) throw failure;
    const price = priceOf(text.slice(PRICE_CHANGED.length));
    if (price === null) throw NOT_PRICED;
    const shown = dollars(price);
    if (!(await confirm("The price changed to " + shown, "Generate · " + shown))) return undefined;
    return send(price);
  }
}

export const SAVING = "Saving your last changes…";
// How long a press waits for its film to be saved before it shows that it is still saving.
export const SAVED_WAIT = 30_000;
const SAVING_AGAIN = 500;

/**
 * Presses; while the core refuses because the film's last changes are still being saved, waits
 * for `saved` (the film saved, or false after the given ms) and presses once more, with the same
 * intent, for up to SAVED_WAIT in all; then the refusal stands.
 */
export async function pressWhenSaved<T>(press: () => Promise<T>, saved: (most: number) => Promise<boolean>): Promise<T> {
  const end = Date.now() + SAVED_WAIT;
  let waited = false;
  for (;;) {
    try {
      return await press();
    } catch (failure) {
      const left = end - Date.now();
      if (failureText(failure) !== SAVING || left <= 0) throw failure;
      // The page can hear of the save before the core counts it: a refusal after one waits a moment.
      if (waited) await new Promise((r) => setTimeout(r, Math.min(SAVING_AGAIN, left)));
      if (!(await saved(Math.max(0, end - Date.now())))) throw failure;
      waited = true;
    }
  }
}

const STATE_PREFIXES = ["Today's limit reached.", "This account has reached today's limit"];
const STATES = new Set([
  "Offline. Generate when you're back online.",
  SAVING,
  "Sign in to keep saving",
  "Update to keep saving",
]);

/** A refusal the composer already shows in its status line, not as an error toast. */
export function isStateRefusal(text: string): boolean {
  return STATES.has(text) || STATE_PREFIXES.some((p) => text.startsWith(p));
}

/** A random UUID version 4, hyphenated, lower case. */
export function uuid4(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export interface PressGuard {
  readonly busy: boolean;
  /**
   * Runs one accepted press with a fresh intent id; a press while the last one runs, or the
   * second click of a double click, is ignored (answers undefined).
   */
  press<T>(event: { detail?: number } | undefined, run: (intentId: string) => Promise<T>): Promise<T> | undefined;
}

/** One guard per button that starts a paid generation; onBusy tells the button to show itself busy. */
export function pressGuard(onBusy: (busy: boolean) => void = () => {}): PressGuard {
  let busy = false;
  return {
    get busy() {
      return busy;
    },
    press(event, run) {
      if (busy || (event?.detail ?? 1) > 1) return undefined;
      busy = true;
      onBusy(true);
      return run(uuid4()).finally(() => {
        busy = false;
        onBusy(false);
      });
    },
  };
}
