import { useAccount } from "../shell/account";
import { PlainPicture } from "../media";
import { FILM_TAB, useUi } from "../ui";
import { useAccess } from "../film/state";
import { displayName, type Folder } from "../film/texts";
import { peopleOf, personColour, usePresence, type HerePerson } from "./presence";
import { ShareButton, ViewOnly } from "./Share";
import { firstName } from "./texts";

export const FACES_MAX = 3;

/** Where a person is: "Film", a scene's code and title, or their tab's label. */
export function whereText(p: HerePerson, folders: readonly Folder[]): string {
  const tab = p.tab;
  if (!tab) return "";
  if (tab.id === FILM_TAB) return "Film";
  const f = folders.find((x) => x.id === tab.id);
  return f ? displayName(f, folders) : tab.label;
}

export const faceLabel = (p: HerePerson, folders: readonly Folder[]) => {
  const where = whereText(p, folders);
  return firstName(p.name) + (where ? " · " + where : "");
};

/** The faces shown and the rest counted: at most three faces, then "+" and how many more. */
export function splitFaces<T>(list: readonly T[]): { shown: T[]; more: T[] } {
  return { shown: list.slice(0, FACES_MAX), more: list.slice(FACES_MAX) };
}

function go(p: HerePerson) {
  const tab = p.tab;
  if (!tab || p.leaving) return;
  const ui = useUi.getState();
  ui.openScene(tab.id, true, tab.media === "video" ? "video" : "images");
  if (tab.canvas) ui.setCanvas(true);
}

function PersonFace({ p, folders, here }: { p: HerePerson; folders: readonly Folder[]; here: boolean }) {
  const label = faceLabel(p, folders);
  const ring = personColour(p.colour);
  return (
    <button
      type="button"
      className={"here-face" + (here ? " same-place" : "")}
      aria-label={label}
      title={label}
      disabled={p.leaving}
      data-user={p.user_id}
      data-leaving={p.leaving || undefined}
      style={{ ["--ring" as string]: ring }}
      onClick={() => go(p)}
    >
      {p.photo_url ? (
        <PlainPicture path={p.photo_url} style={{ width: 22, height: 22, borderRadius: "50%" }} />
      ) : (
        <span className="here-initial" style={{ background: ring }} aria-hidden="true">
          {(p.name.trim()[0] ?? "?").toUpperCase()}
        </span>
      )}
    </button>
  );
}

/** The people in the film now, then "Share" (or a viewer's "View only"), for a signed-in film in an account. */
export function Faces({ film, name, folders }: { film: string; name: string; folders: readonly Folder[] }) {
  const account = useAccount();
  const access = useAccess(film).data;
  const list = usePresence(peopleOf(film));
  const place = usePresence((s) => (s.own.film === film ? s.own.place : null));
  if (account?.phase !== "signed_in" || !access || access.role === undefined) return null;
  const { shown, more } = splitFaces(list);
  return (
    <span className="presence" data-faces={list.length}>
      {shown.map((p) => (
        <PersonFace key={p.user_id} p={p} folders={folders} here={place !== null && p.place === place} />
      ))}
      {more.length > 0 && (
        <span className="here-more" title={more.map((p) => p.name).join(", ")}>
          {"+" + more.length}
        </span>
      )}
      {access.role === "viewer" ? <ViewOnly owner={access.owner} /> : <ShareButton film={film} name={name} />}
    </span>
  );
}
