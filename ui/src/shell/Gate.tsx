import { useRef } from "react";
import { signedOut, useAccount } from "./account";
import { forgetStartQuestion } from "../account";
import { AppRoot } from "./AppRoot";
import { ToastHost } from "./hud";
import { SignIn } from "./places";
import { Tooltips } from "./Tooltips";

type Kind = "empty" | "sign-in" | "app";

/** Chooses between an empty window (account not known yet), the sign-in screen and the app. */
export function Gate() {
  const account = useAccount();
  const kind: Kind = !account ? "empty" : signedOut(account) ? "sign-in" : "app";
  const last = useRef<Kind>(kind);
  const fade = useRef(false);
  if (last.current !== kind) {
    fade.current = last.current === "sign-in" && kind === "app";
    last.current = kind;
  }
  if (kind === "empty") return <div data-gate="empty" className="gate-empty" />;
  if (kind === "sign-in") {
    forgetStartQuestion();
    return (
      <div data-gate="sign-in">
        <SignIn />
        <ToastHost />
        <Tooltips />
      </div>
    );
  }
  return <AppRoot fade={fade.current} />;
}
