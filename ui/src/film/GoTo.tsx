import { useState } from "react";
import { Dialog } from "../shell/hud";
import { useUi } from "../ui";
import { displayName, goToMatches, kindBadge, type Folder } from "./texts";

/** ⌘K: scenes, kinds and assets by code or title; Enter or a click opens one in a new tab. */
export function GoTo({ folders, onClose }: { folders: Folder[]; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const found = goToMatches(folders, query);
  const pick = (f: Folder | undefined) => {
    if (!f) return;
    onClose();
    useUi.getState().openScene(f.id, true);
  };
  return (
    <Dialog label="Go to" className="dialog go-to-dialog" onClose={onClose}>
      <input
        autoFocus
        aria-label="Scenes, characters, locations…"
        placeholder="Scenes, characters, locations…"
        value={query}
        onChange={(e) => (setQuery(e.target.value), setAt(0))}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") (e.preventDefault(), setAt((i) => Math.min(i + 1, found.length - 1)));
          else if (e.key === "ArrowUp") (e.preventDefault(), setAt((i) => Math.max(i - 1, 0)));
          else if (e.key === "Enter" && !e.nativeEvent.isComposing) (e.preventDefault(), pick(found[at]));
        }}
      />
      {found.length === 0 ? (
        <p className="empty">Nothing matches</p>
      ) : (
        <ul className="go-to-list" role="listbox" aria-label="Matches">
          {found.map((f, i) => (
            <li key={f.id} role="option" aria-selected={i === at} className={i === at ? "selected" : undefined} onMouseEnter={() => setAt(i)} onClick={() => pick(f)}>
              {kindBadge(f.kind) && <span className="badge">{kindBadge(f.kind)}</span>}
              <span>{displayName(f, folders)}</span>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
