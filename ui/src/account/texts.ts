// The account's sentences and the pure rules behind the sign-in screen, the save line and the
// generation gate; the screens only add timers and clicks.

import { count } from "../home/texts";
import type { Account } from "../shell/account";
import { SAVING } from "../commands/press";

export const OFFLINE_SIGN_IN = "You're offline. Connect to sign in.";
export const CONTINUE_IN_BROWSER = " Continue in your browser";
export const REFUSED_TAIL = " can't use Quorvella yet.";
export const UNSENT_BODY = "They stay on this computer and are saved the next time you sign in here.";


/** The sign-out question's title for `n` unsent changes (at least 1). */
export function unsentTitle(n: number): string {
  return n === 1 ? "1 change isn't saved yet" : `${count(n)} changes aren't saved yet`;
}

export type SignInState = "waiting" | "password" | "refused" | "offline" | "idle";

/** Which view the sign-in screen shows: a browser sign-in running, the form, a refusal, offline or idle. */
export function signInState(a: Pick<Account, "phase" | "online" | "refused">, form: boolean, starting: boolean): SignInState {
  if (starting || a.phase === "waiting") return "waiting";
  if (form) return "password";
  if (a.refused) return "refused";
  if (!a.online) return "offline";
  return "idle";
}

export interface SyncStatus {
  state: string;
  pending: number;
  projects: string[];
}

export type SaveState = "sign_in" | "update" | "offline" | "saving";

/** Saving shows only after this long without a break, so short saves never flash. */
export const SAVING_SHOWS_AFTER = 5_000;
export const SAVE_LINE_FADE = 120;
/** A film waiting for its changes says so only after this long. */
export const GATE_TEXT_AFTER = 300;

/** The save line's state by precedence, before the saving delay; none when nothing shows. */
export function saveState(sync: SyncStatus | undefined, account: Pick<Account, "phase" | "user"> | undefined): SaveState | null {
  const ended = account?.phase === "ended" || (account?.phase === "waiting" && account.user !== null);
  if (sync?.state === "sign_in" || ended) return "sign_in";
  if (sync?.state === "update") return "update";
  if (sync?.state === "offline") return "offline";
  if (sync?.state === "saving") return "saving";
  return null;
}

/** What the save line shows once saving has lasted `savingFor` ms. */
export function shownSaveState(state: SaveState | null, savingFor: number): SaveState | null {
  return state === "saving" && savingFor < SAVING_SHOWS_AFTER ? null : state;
}

export interface SaveLineText {
  label: string;
  extra: string;
  /** The hover note, offline only. */
  note?: { title: string; text: string };
}

export function saveLineText(state: SaveState, pending: number): SaveLineText {
  switch (state) {
    case "sign_in":
      return { label: "Sign in to keep saving", extra: "" };
    case "update":
      return { label: "Update to keep saving", extra: "" };
    case "offline": {
      const kept =
        pending > 0 ? `${count(pending)} ${pending === 1 ? "change is" : "changes are"} kept on this computer and will be saved when you're back online. ` : "";
      return {
        label: "Offline",
        extra: pending > 0 ? `${count(pending)} on this computer` : "",
        note: { title: "You're offline", text: kept + "Generate needs a connection." },
      };
    }
    case "saving":
      return { label: "Saving", extra: `${count(pending)} left` };
  }
}

export interface GenerationGate {
  wait: boolean;
  text: string;
}

/** Whether generating in `film` waits for its unsent changes, and what it says after waiting `waited` ms. */
export function gateFor(film: string, sync: SyncStatus | undefined, state: SaveState | null, waited: number): GenerationGate {
  if (!sync?.projects.includes(film)) return { wait: false, text: "" };
  if (state === "offline") return { wait: true, text: "Offline. Generate when you're back online." };
  if (state === "sign_in") return { wait: true, text: "Sign in to keep saving" };
  if (state === "update") return { wait: true, text: "Update to keep saving" };
  return { wait: true, text: waited >= GATE_TEXT_AFTER ? SAVING : "" };
}
