// The mock's account: the browser sign-in held open until the test (or a person at the console)
// finishes it or "sign_in_cancel" gives it up, the password sign-in with the service's answers,
// signing out, the count of unsent changes and the sync status with its events.

import { USER } from "./data";
import { refuse, type Answer } from "./records";

type Args = Record<string, any>;

export interface Sync {
  state: string;
  pending: number;
  projects: string[];
}

/** What the account needs of the core around it. */
export interface AccountHost {
  emit(type: string, fields?: Record<string, unknown>): void;
}

// Any password signs in but this one, which the service answers 401 for.
export const WRONG_PASSWORD = "wrong";

export class MockAccount {
  phase = "signed_in";
  online = true;
  refused: string | null = null;
  /** How the person signed in: "google" or "password". */
  signInWith = "google";
  /** The addresses the service refuses, browser or password. */
  readonly refusing = new Set<string>();
  unsaved = 0;
  sync: Sync = { state: "saved", pending: 0, projects: [] };
  pokes = 0;
  private waiting: ((outcome: { refused?: string; cancelled?: boolean }) => void) | null = null;

  constructor(private readonly host: AccountHost) {}

  signedIn(): boolean {
    return this.phase === "signed_in";
  }

  view() {
    const user = this.signedIn() || this.phase === "ended" || (this.phase === "waiting" && this.hadUser)
      ? { email: USER.email, name: USER.name, initial: USER.name.slice(0, 1).toUpperCase(), photo: null, sign_in: this.signInWith }
      : null;
    return { phase: this.phase, online: this.online, refused: this.refused, user, privacy: true, terms: true };
  }

  // A browser sign-in after the session ended keeps the person it had.
  private hadUser = false;

  /** A change of the account, announced as the core does. */
  setPhase(phase: string): void {
    this.phase = phase;
    this.host.emit("account_changed");
  }

  setOnline(online: boolean): void {
    this.online = online;
    this.host.emit("account_changed");
  }

  /** Shows `address` as refused now, and has the service refuse it from here on (null clears both). */
  setRefused(address: string | null): void {
    this.refusing.clear();
    if (address) this.refusing.add(address);
    this.refused = address;
    this.host.emit("account_changed");
  }

  /** A new sync status, sent as the core's event. */
  setSync(s: Partial<Sync>): void {
    this.sync = { ...this.sync, ...s };
    this.host.emit("sync_status", { ...this.sync });
  }

  /** Ends the waiting browser sign-in: signed in, or refused for `refused`. */
  finishSignIn(refused?: string): boolean {
    const w = this.waiting;
    if (!w) return false;
    w(refused ? { refused } : {});
    return true;
  }

  private signIn(): Promise<unknown> {
    // The account can't reach the service: the sign-in ends at once.
    if (!this.online) return Promise.resolve(this.view());
    this.waiting?.({ cancelled: true });
    this.hadUser = this.phase === "ended";
    this.refused = null;
    this.setPhase("waiting");
    return new Promise((answer) => {
      const w = (o: { refused?: string; cancelled?: boolean }) => {
        if (this.waiting !== w) return;
        this.waiting = null;
        if (o.refused) this.refused = o.refused;
        else if (!o.cancelled) this.signInWith = "google";
        this.setPhase(o.refused || o.cancelled ? (this.hadUser ? "ended" : "signed_out") : "signed_in");
        answer(this.view());
      };
      this.waiting = w;
    });
  }

  private signInPassword(a: Args): unknown {
    this.waiting?.({ cancelled: true });
    this.refused = null;
    if (!this.online) refuse("Couldn't sign in. Try again.");
    const email = String(a.email);
    if (this.refusing.has(email.trim())) {
      this.refused = email.trim();
      this.host.emit("account_changed");
      return this.view();
    }
    if (String(a.password) === WRONG_PASSWORD) refuse("That email or password isn't right.");
    this.signInWith = "password";
    this.setPhase("signed_in");
    return this.view();
  }

  readonly answers: Record<string, Answer> = {
    account_state: () => this.view(),
    sign_in: () => this.signIn(),
    sign_in_cancel: () => (this.waiting?.({ cancelled: true }), null),
    sign_in_reopen: () => null,
    sign_in_password: (a) => this.signInPassword(a),
    sign_out: () => (this.setPhase("signed_out"), this.view()),
    unsaved_changes: () => this.unsaved,
    // As the core: an unknown page opens nothing and answers null.
    open_account_link: () => null,
    sync_status: () => ({ ...this.sync }),
    sync_poke: () => ((this.pokes += 1), null),
  };
}
