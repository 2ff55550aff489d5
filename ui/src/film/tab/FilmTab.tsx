import { Lock } from "lucide-react";
import { useAccess } from "../state";
import { BriefSection } from "./Brief";
import { Documents, useDocuments } from "./Documents";
import { References } from "./References";
import { READ_ONLY_TIP } from "./texts";

/** The film's own page: its Brief, documents and references. */
export function FilmTab({ film, name }: { film: string; name: string }) {
  const access = useAccess(film).data;
  const development = access?.development === true;
  const viewer = access?.role === "viewer";
  const documents = (useDocuments(film).data ?? []).filter((d) => d.kind !== "image").length;
  return (
    <div className="film-tab" data-drop="film">
      <header className="film-tab-head">
        <h1>{name}</h1>
        {access && !development && (
          <span className="read-only" title={READ_ONLY_TIP}>
            <Lock size={11} aria-hidden="true" />
            {" Read only"}
          </span>
        )}
      </header>
      <BriefSection film={film} canEdit={access ? development && !viewer : undefined} documents={documents} />
      <Documents film={film} development={development} />
      <References film={film} development={development} />
    </div>
  );
}
