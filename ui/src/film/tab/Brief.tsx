import { lazy, Suspense, useEffect } from "react";
import { ops } from "../../commands";
import { useQuery } from "../../cache";
import { dropHeldKeys, holdKeys } from "../../shell/heldKeys";
import { BRIEF_KEYS, briefKey, type Brief } from "./briefState";

// The editor and its Markdown reader are most of the page's script and only the Brief uses them:
// they load when a Brief first shows.
const Editor = lazy(() => import("./BriefEditor").then((m) => ({ default: m.BriefEditor })));

/** `canEdit` is undefined while the film's access is still unknown. */
export function BriefSection(props: { film: string; canEdit: boolean | undefined; documents: number }) {
  // Keys held for the Brief go with it, whether its editor came or not (the tab left by ⌘W or ⌘1).
  useEffect(() => () => dropHeldKeys(BRIEF_KEYS), []);
  return (
    <Suspense fallback={<BriefLoading film={props.film} />}>
      <Editor {...props} />
    </Suspense>
  );
}

/** The Brief's frame while the editor loads, its text asked for meanwhile: the editor then fills it. */
function BriefLoading({ film }: { film: string }) {
  useQuery<Brief>(briefKey(film), () => ops.getBrief(film));
  return (
    <section className="film-section brief" aria-label="Brief" aria-busy="true" data-editing={false}>
      <div className="section-top">
        <h2>Brief</h2>
        <span className="meta" />
        <span className="section-actions" />
      </div>
      <div className="brief-body" onMouseDown={() => holdKeys(BRIEF_KEYS)}>
        <div className="brief-text" />
      </div>
    </section>
  );
}
