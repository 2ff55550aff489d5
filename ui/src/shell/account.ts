import { ops } from "../commands";
import { listen } from "../cache";
import { slot } from "./slot";

export interface AccountUser {
  name: string;
  email: string;
  photo: string | null;
  initial: string;
  /** "google" or "password"; absent for a sign-in kept before the program recorded it. */
  sign_in?: string | null;
}
export interface Account {
  phase: string;
  user: AccountUser | null;
  online: boolean;
  refused: string | null;
  /** Whether the account service's privacy and terms pages are known. */
  privacy?: boolean;
  terms?: boolean;
}

// The account state as the core last answered it; undefined until the first answer.
const account = slot<Account | undefined>(undefined);

/** Reads "account_state"; a failure leaves what is shown. */
export async function readAccount(): Promise<void> {
  try {
    account.set((await ops.accountState()) as Account);
  } catch (failure) {
    console.warn("Couldn't read the account:", failure);
  }
}

/** Reads the account once and again on every "account_changed". */
export async function followAccount(): Promise<() => void> {
  const stop = await listen((e) => e.type === "account_changed" && void readAccount()).catch(() => () => {});
  void readAccount();
  return stop;
}

/** An answer of the core that carries the account state ("sign_in", "sign_out", …) becomes the one shown. */
export function takeAccount(a: unknown): void {
  if (a && typeof a === "object" && typeof (a as Account).phase === "string") account.set(a as Account);
}

export const peekAccount = (): Account | undefined => account.get();

export const useAccount = (): Account | undefined => account.use();

/** The sign-in screen shows while nobody is signed in, or a first browser sign-in is under way. */
export function signedOut(a: Account): boolean {
  return a.phase === "signed_out" || (a.phase === "waiting" && a.user === null);
}
