// Asking to bring the films made on this computer into the account: from the account menu, and
// once at start when the core says to ask. Never two questions at once.

import { ops } from "../commands";
import { count as thousands } from "../home/texts";
import { confirm, sayFailure } from "../shell/hud";

let asking = false;

/** The question's title for `count` films. */
export function bringTitle(count: number): string {
  return count === 1 ? "Bring your project into your account?" : `Bring your ${thousands(count)} projects into your account?`;
}

/** Asks about `count` films (at least 1) and sends the answer; false when a question was already out. */
export async function askToBringIn(count: number): Promise<boolean> {
  if (asking || count < 1) return false;
  asking = true;
  try {
    const yes = await confirm({
      title: bringTitle(count),
      body: "They'll be safe if this computer is lost, and open on any computer you sign in to. You can keep working while it happens.",
      action: "Bring them in",
      cancel: "Not now",
    });
    await ops.bringAnswer(yes);
  } catch (failure) {
    sayFailure(failure);
  } finally {
    asking = false;
  }
  return true;
}

// Asked once for each signing in, the first time home shows signed in.
let askedAtStart = false;

/** A new sign-in is asked again. */
export function forgetStartQuestion(): void {
  askedAtStart = false;
}

/** The start-up question: asked when "bring_ask" says to; a failing read asks nothing. */
export async function askAtStartOnce(): Promise<void> {
  if (askedAtStart) return;
  askedAtStart = true;
  let answer: { count: number; ask: boolean };
  try {
    answer = (await ops.bringAsk()) as { count: number; ask: boolean };
  } catch {
    return;
  }
  if (answer.ask) await askToBringIn(answer.count);
}
