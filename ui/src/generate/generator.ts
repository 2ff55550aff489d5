// The generator's state in the query cache: its key, the key of its references as resolved, and a
// picture added to its references from wherever the page offers it.
import { cache } from "../cache";
import { ops } from "../commands";
import { sayFailure } from "../shell/hud";
import { useUi } from "../ui";

export const generatorKey = (film: string) => ["generator", film];
/** References as resolved: renewed with the film's references, whose pictures, files and labels they show. */
export const resolvedKey = (film: string, ...rest: unknown[]) => ["film_refs", film, "resolved", ...rest];

export interface RefView {
  id: string;
  source: string;
  kind: string;
  thumb_path: string | null;
  w: number | null;
  h: number | null;
  missing: boolean;
  label: string | null;
  asset_kind: string | null;
  image_id: string | null;
}

export async function addReference(film: string, id: string) {
  try {
    cache.set(generatorKey(film), await ops.editReferences(film, { op: "add", source: "img:" + id }, true));
  } catch (failure) {
    const t = String(failure);
    if (t.startsWith("Already")) useUi.getState().say(t, "info");
    else sayFailure(failure);
  }
}
