import { useState } from "react";
import { useDraggable } from "@dnd-kit/core";
import { Lock, Plus } from "lucide-react";
import { ops } from "../../commands";
import { cache, useQuery } from "../../cache";
import { pickImages } from "../../files";
import { SizedPicture } from "../../media";
import { sayFailure } from "../../shell/hud";
import { useUi } from "../../ui";
import type { Dragged } from "../dnd";
import { addPictureFiles, isPicture, PICTURE_PATH } from "../pictures";
import { droppedFiles } from "./Documents";
import { notAReference, referenceLabel } from "./texts";

export interface Picture {
  id: string;
  run_id: string;
  path: string;
  thumb_path: string;
  w: number;
  h: number;
  scene_id: string | null;
}
export interface Reference {
  image: Picture;
  kind: string;
  label: string | null;
}

export const REFERENCES_TITLE = "Film · References";
export const refsKey = (film: string) => ["film_refs", film] as const;

/** Files of the computer as references: pictures only. */
export async function addReferencePaths(film: string, paths: readonly string[]): Promise<void> {
  for (const p of paths.filter((x) => !PICTURE_PATH.test(x))) useUi.getState().say(notAReference(p.slice(p.lastIndexOf("/") + 1)), "error");
  const pictures = paths.filter((p) => PICTURE_PATH.test(p));
  if (pictures.length) await ops.addImages(film, null, pictures, "computer").catch(sayFailure);
  cache.reload(refsKey(film));
}

export function References({ film, development }: { film: string; development: boolean }) {
  const refs = useQuery<Reference[]>(refsKey(film), () => ops.filmReferences(film)).data ?? [];
  const [over, setOver] = useState(false);
  const add = async () => addReferencePaths(film, await pickImages());
  const drop = async (files: File[]) => {
    for (const f of files.filter((x) => !isPicture(x))) useUi.getState().say(notAReference(f.name), "error");
    await addPictureFiles(film, null, files.filter(isPicture), "computer");
    cache.reload(refsKey(film));
  };
  const open = (i: number) => useUi.getState().inspect(refs[i]!.image, { list: refs.map((r) => r.image), group: REFERENCES_TITLE });
  return (
    <section
      className={"film-section references" + (over ? " drop-over" : "")}
      aria-label="References"
      data-drop="references"
      onDragOver={(e) => development && (e.preventDefault(), e.stopPropagation(), setOver(true))}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.stopPropagation();
        setOver(false);
        if (development) void drop(droppedFiles(e));
      }}
    >
      <h2>References</h2>
      <div className="reference-tiles">
        {refs.map((r, i) => (
          <ReferenceTile key={r.image.id} r={r} onOpen={() => open(i)} />
        ))}
        {development && (
          <button type="button" className="add-tile reference" onClick={() => void add()}>
            <Plus size={14} aria-hidden="true" /> Add
          </button>
        )}
      </div>
    </section>
  );
}

function ReferenceTile({ r, onOpen }: { r: Reference; onOpen: () => void }) {
  const label = referenceLabel(r);
  const data: Dragged = { type: "pictures", pictures: [{ id: r.image.id, sceneId: r.image.scene_id }], label, thumb: null };
  const drag = useDraggable({ id: "ref:" + r.image.id, data });
  return (
    <button type="button" ref={drag.setNodeRef} {...drag.attributes} {...drag.listeners} className="reference-tile" data-id={r.image.id} onClick={onOpen}>
      <SizedPicture path={r.image.path} thumb={r.image.thumb_path} alt="" className="reference-picture" />
      {r.kind === "look" && <Lock size={10} className="lock" aria-label="Look" />}
      <span className="reference-label">{label}</span>
    </button>
  );
}
