// What the sign-in screen, the save line, the account menu and Settings do with the account.

import { ops } from "../commands";
import { takeAccount } from "../shell/account";
import { confirm, sayFailure } from "../shell/hud";
import { slot } from "../shell/slot";
import { UNSENT_BODY, unsentTitle } from "./texts";

// A browser sign-in this page started and the core has not answered yet.
const starting = slot(false);
export const useStarting = (): boolean => starting.use();

/** The browser sign-in: "sign_in" stays open until it ends; its answer becomes the account state. */
export async function startSignIn(): Promise<void> {
  if (starting.get()) return;
  starting.set(true);
  try {
    takeAccount(await ops.signIn());
  } catch (failure) {
    sayFailure(failure);
  } finally {
    starting.set(false);
  }
}

export async function cancelSignIn(): Promise<void> {
  await ops.signInCancel().catch(sayFailure);
}

export async function reopenSignIn(): Promise<void> {
  await ops.signInReopen().catch(sayFailure);
}

export function openAccountLink(which: "privacy" | "terms"): void {
  ops.openAccountLink(which).catch(sayFailure);
}

/** Signing out: asks first when changes are not sent yet (none counted when the count fails). */
export async function signOut(): Promise<void> {
  let unsent = 0;
  try {
    const n = await ops.unsavedChanges();
    unsent = typeof n === "number" && n > 0 ? n : 0;
  } catch {
    unsent = 0;
  }
  if (unsent > 0 && !(await confirm({ title: unsentTitle(unsent), body: UNSENT_BODY, action: "Sign out" }))) return;
  try {
    takeAccount(await ops.signOut());
  } catch (failure) {
    sayFailure(failure);
  }
}
