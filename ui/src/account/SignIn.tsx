import { useEffect, useRef, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { ops, userSentence } from "../commands";
import { dragWindow } from "../files";
import { takeAccount, useAccount, type Account } from "../shell/account";
import { composing } from "../shell/guards";
import { cancelSignIn, openAccountLink, reopenSignIn, startSignIn, useStarting } from "./actions";
import { CONTINUE_IN_BROWSER, OFFLINE_SIGN_IN, REFUSED_TAIL, signInState } from "./texts";

const NOBODY: Account = { phase: "signed_out", user: null, online: true, refused: null };

/** Nothing on the page has focus: a key press then belongs to the screen. */
const nothingFocused = () => !document.activeElement || document.activeElement === document.body;

export function Spinner({ size = 14 }: { size?: number }) {
  return <LoaderCircle className="spinner" size={size} aria-hidden="true" />;
}

function GoogleMark() {
  // The four-colour mark, drawn as four arcs and the bar of the G.
  return (
    <svg className="google-mark" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <g fill="none" strokeWidth="3">
        <path d="M13.6 5.2A6.3 6.3 0 0 0 3.1 4" stroke="#EA4335" />
        <path d="M3.1 4a6.3 6.3 0 0 0 0 8" stroke="#FBBC05" />
        <path d="M3.1 12a6.3 6.3 0 0 0 10.3-1.6" stroke="#34A853" />
        <path d="M13.4 10.4A6.3 6.3 0 0 0 14.3 8H8" stroke="#4285F4" />
      </g>
    </svg>
  );
}

function PasswordForm({ online, onBack, onRefused }: { online: boolean; onBack: () => void; onRefused: () => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const emailField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  const running = useRef(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.repeat || composing(e) || running.current) return;
      e.preventDefault();
      onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);

  const submit = async () => {
    if (running.current || !online) return;
    const address = email.trim();
    if (!address) return emailField.current?.focus();
    if (!password) return passwordField.current?.focus();
    running.current = true;
    setBusy(true);
    try {
      const a = (await ops.signInPassword(address, password)) as Account;
      takeAccount(a);
      if (a?.refused) onRefused();
    } catch (failure) {
      setError(userSentence(failure));
      // The password is most likely what was wrong: ready to type over.
      requestAnimationFrame(() => (passwordField.current?.focus(), passwordField.current?.select()));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <form
      className="sign-in-form"
      data-view="password"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <fieldset disabled={!online}>
        <label>
          <span>Email</span>
          <input
            ref={emailField}
            type="email"
            autoFocus
            autoComplete="username"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            value={email}
            onChange={(e) => (setEmail(e.target.value), setError(""))}
          />
        </label>
        <label>
          <span>Password</span>
          <input
            ref={passwordField}
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => (setPassword(e.target.value), setError(""))}
          />
        </label>
        {error && (
          <p className="field-error" role="alert">
            {error}
          </p>
        )}
        <div className="sign-in-buttons">
          <button type="submit" className="primary" aria-busy={busy}>
            {busy && <Spinner />}
            Sign in
          </button>
          <button type="button" className="quiet" onClick={() => !running.current && onBack()}>
            Back
          </button>
        </div>
      </fieldset>
      {!online && <p className="sign-in-note">{OFFLINE_SIGN_IN}</p>}
    </form>
  );
}

/** The sign-in screen: browser sign-in, the e-mail and password form, a refusal, offline. */
export function SignInScreen() {
  const account = useAccount() ?? NOBODY;
  const starting = useStarting();
  const [form, setForm] = useState(false);
  const state = signInState(account, form, starting);
  const offline = !account.online;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || composing(e)) return;
      if (state === "waiting" && e.key === "Escape") {
        e.preventDefault();
        void cancelSignIn();
      } else if (state === "idle" && (e.key === "Enter" || e.key === " ") && nothingFocused()) {
        e.preventDefault();
        void startSignIn();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [state]);

  const emailLink = (
    <button type="button" className="link" disabled={offline} onClick={() => setForm(true)}>
      Use email and password
    </button>
  );

  return (
    <main className="sign-in" data-screen="sign-in" data-state={state}>
      <header className="drag-bar" onMouseDown={dragWindow}>
        <span className="title">Quorvella</span>
      </header>
      <div className="sign-in-body">
        <h1>Quorvella</h1>
        {state === "waiting" && (
          <div className="sign-in-view" data-view="waiting">
            <p className="sign-in-waiting" role="status">
              <Spinner />
              {CONTINUE_IN_BROWSER}
            </p>
            <p className="sign-in-links">
              <button type="button" className="link" onClick={() => void reopenSignIn()}>
                Open the browser again
              </button>
              <span aria-hidden="true"> · </span>
              <button type="button" className="link" onClick={() => void cancelSignIn()}>
                Cancel
              </button>
            </p>
          </div>
        )}
        {state === "password" && <PasswordForm online={account.online} onBack={() => setForm(false)} onRefused={() => setForm(false)} />}
        {state === "refused" && (
          <div className="sign-in-view" data-view="refused">
            <p className="sign-in-refused">
              {account.refused}
              {REFUSED_TAIL}
            </p>
            <button type="button" className="primary wide" disabled={offline} onClick={() => void startSignIn()}>
              Use another account
            </button>
            {emailLink}
            {offline && <p className="sign-in-note">{OFFLINE_SIGN_IN}</p>}
          </div>
        )}
        {(state === "idle" || state === "offline") && (
          <div className="sign-in-view" data-view={state}>
            <button type="button" className="google wide" disabled={offline} onClick={() => void startSignIn()}>
              <GoogleMark />
              Sign in with Google
            </button>
            {emailLink}
            {offline && <p className="sign-in-note">{OFFLINE_SIGN_IN}</p>}
          </div>
        )}
      </div>
      <footer className="sign-in-foot">
        {account.privacy !== false && (
          <button type="button" className="link" onClick={() => openAccountLink("privacy")}>
            Privacy
          </button>
        )}
        {account.terms !== false && (
          <button type="button" className="link" onClick={() => openAccountLink("terms")}>
            Terms
          </button>
        )}
      </footer>
    </main>
  );
}
