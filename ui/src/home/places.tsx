import { useRef, useState } from "react";
import { ops, userSentence } from "../commands";
import { cache } from "../cache";
import { PlainPicture } from "../media";
import { composing } from "../shell/guards";
import { Dialog, openMenu, sayFailure, type MenuItem } from "../shell/hud";
import { count, ownerName, type Owner } from "./texts";

export interface Workspace {
  id: string;
  name: string;
  kind: string;
  role: string;
  count: number;
}
export interface Places {
  on: boolean;
  list: Workspace[];
  current: string | null;
  shared: { count: number; owner: Owner | null };
  can_create: boolean;
}

export const SHARED = "Shared with you";

/** Whether the user may add films here: workspaces off, or a private place or a workspace they don't only view. */
export function mayAddFilms(p: Places | undefined): boolean {
  if (!p) return false;
  return !p.on || p.list.some((w) => w.kind === "drafts" || w.role !== "viewer");
}

/** A change of place keeps the answered places and reads the films again. */
export function showPlaces(places: Places): void {
  cache.set(["workspaces"], places);
  cache.reload(["project_cards"]);
}

export function Face({ name, photo, size = 20 }: { name: string; photo?: string | null; size?: number }) {
  const box = { width: size, height: size, borderRadius: "50%", flex: "none" } as const;
  if (photo) return <PlainPicture path={photo} style={box} />;
  return (
    <span className="face" style={{ ...box, fontSize: size * 0.5 }} aria-hidden="true">
      {(name.trim()[0] ?? "?").toUpperCase()}
    </span>
  );
}

function Mark({ w, you }: { w: Workspace; you: { name: string; photo: string | null } | undefined }) {
  if (w.kind === "drafts") return <Face name={you?.name ?? w.name} photo={you?.photo ?? null} />;
  return (
    <span className="monogram" aria-hidden="true">
      {(w.name.trim()[0] ?? "?").toUpperCase()}
    </span>
  );
}

/** "Projects", "Shared with you", or the place menu. */
export function PlaceHeading(props: { places: Places; you?: { name: string; photo: string | null }; onNewWorkspace: () => void; onPeople: (w: Workspace) => void }) {
  const { places, you, onNewWorkspace, onPeople } = props;
  const button = useRef<HTMLButtonElement>(null);
  if (!places.on) return <h1>Projects</h1>;
  if (places.list.length === 0) return <h1>{SHARED}</h1>;
  const current = places.list.find((w) => w.id === places.current);
  const choose = (id: string | null) =>
    ops.setWorkspace(id).then(showPlaces, sayFailure);
  const open = () => {
    const items: MenuItem[] = places.list.map((w) => ({
      label: w.name,
      mark: <Mark w={w} you={you} />,
      checked: w.id === places.current,
      run: () => void choose(w.id),
    }));
    if (places.shared.count > 0) {
      items.push({
        label: SHARED,
        mark: <Face name={places.shared.owner ? ownerName(places.shared.owner) : "?"} photo={places.shared.owner?.photo_url ?? null} />,
        hint: count(places.shared.count),
        checked: places.current === null,
        run: () => void choose(null),
      });
    }
    const more: MenuItem[] = [];
    if (current && current.kind !== "drafts") more.push({ label: "People in " + current.name + "…", run: () => onPeople(current) });
    if (places.can_create) more.push({ label: "New workspace…", run: onNewWorkspace });
    if (more.length) items.push("separator", ...more);
    const r = button.current!.getBoundingClientRect();
    openMenu("Places", items, r.left, r.bottom + 4, false, r);
  };
  return (
    <h1>
      <button ref={button} type="button" className="place" aria-haspopup="menu" onClick={open}>
        {current ? <Mark w={current} you={you} /> : null}
        <span className="place-name">{current ? current.name : SHARED}</span>
        <span aria-hidden="true">▾</span>
      </button>
    </h1>
  );
}

/** The new-workspace dialog: errors under the field; success keeps the new places. */
export function NewWorkspace({ onClose }: { onClose: () => void }) {
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const create = async () => {
    if (busy) return;
    setBusy(true);
    try {
      showPlaces((await ops.createWorkspace(name.trim())) as Places);
      onClose();
    } catch (f) {
      setError(userSentence(f));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog label="New workspace" onClose={onClose}>
      <h2>New workspace</h2>
      <input
        autoFocus
        maxLength={80}
        placeholder="Name the workspace"
        aria-label="Name the workspace"
        value={name}
        onChange={(e) => (setName(e.target.value), setError(null))}
        onKeyDown={(e) => e.key === "Enter" && !composing(e.nativeEvent) && void create()}
      />
      {error && <p className="field-error">{error}</p>}
      <div className="dialog-buttons">
        <button type="button" className="quiet" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={busy || !name.trim()} onClick={() => void create()}>
          Create
        </button>
      </div>
    </Dialog>
  );
}
