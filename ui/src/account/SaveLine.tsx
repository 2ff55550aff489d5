import { useEffect, useRef, useState } from "react";
import { WifiOff } from "lucide-react";
import { useAccount } from "../shell/account";
import { runUpdate, useUpdating } from "../shell/updates";
import { startSignIn, useStarting } from "./actions";
import { Spinner } from "./SignIn";
import { useSync } from "./sync";
import { SAVE_LINE_FADE, SAVING_SHOWS_AFTER, saveLineText, saveState, shownSaveState, type SaveState } from "./texts";

/** Whether changes are still being sent, and why not: at the foot of the sidebar. */
export function SaveLine() {
  const sync = useSync();
  const account = useAccount();
  const updating = useUpdating();
  const starting = useStarting();
  const state = saveState(sync, account);

  // Saving counts from its first report; any other state breaks it.
  const savingSince = useRef<number | null>(null);
  if (state !== "saving") savingSince.current = null;
  else savingSince.current ??= Date.now();
  const [, tick] = useState(0);
  useEffect(() => {
    if (state !== "saving" || savingSince.current === null) return;
    const left = SAVING_SHOWS_AFTER - (Date.now() - savingSince.current);
    if (left <= 0) return;
    const t = setTimeout(() => tick((n) => n + 1), left);
    return () => clearTimeout(t);
  }, [state]);
  const shown = shownSaveState(state, savingSince.current === null ? 0 : Date.now() - savingSince.current);

  // What disappears stays while it fades.
  const [last, setLast] = useState<{ state: SaveState; pending: number } | null>(null);
  const [fading, setFading] = useState(false);
  const pending = sync?.pending ?? 0;
  useEffect(() => {
    if (shown) {
      setLast({ state: shown, pending });
      setFading(false);
      return;
    }
    if (!last) return;
    setFading(true);
    const t = setTimeout(() => (setLast(null), setFading(false)), SAVE_LINE_FADE);
    return () => clearTimeout(t);
  }, [shown, pending]); // eslint-disable-line react-hooks/exhaustive-deps

  const showing = shown ? { state: shown, pending } : last;
  if (!showing) return null;
  const text = saveLineText(showing.state, showing.pending);
  return (
    <div className={fading && !shown ? "save-line fading" : "save-line"} data-state={showing.state} role="status">
      {showing.state === "saving" && <Spinner size={12} />}
      {showing.state === "offline" && <WifiOff className="save-icon" size={13} aria-hidden="true" />}
      <span className="save-label">{text.label}</span>
      {text.extra && <span className="save-extra">{text.extra}</span>}
      {showing.state === "sign_in" && (
        <button type="button" className="primary small" disabled={starting} onClick={() => void startSignIn()}>
          Sign in
        </button>
      )}
      {showing.state === "update" && (
        <button type="button" className="primary small" disabled={updating} onClick={() => void runUpdate()}>
          Update
        </button>
      )}
      {text.note && (
        <div className="save-note" role="tooltip">
          <strong>{text.note.title}</strong>
          <span>{text.note.text}</span>
        </div>
      )}
    </div>
  );
}
