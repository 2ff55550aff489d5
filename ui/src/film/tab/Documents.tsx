import { useState, type DragEvent } from "react";
import { Plus } from "lucide-react";
import { ops, userSentence } from "../../commands";
import { cache, useQuery } from "../../cache";
import { pickDocuments } from "../../files";
import { confirm, openMenu, sayFailure, type MenuItem } from "../../shell/hud";
import { addPictureFiles, isPicture, PICTURE_PATH } from "../pictures";
import { documentBadge, documentMeta, removeQuestion } from "./texts";

export interface Document {
  id: string;
  name: string;
  kind: string;
  pages: number | null;
  has_text: boolean;
  thumb_path: string | null;
  in_project: boolean;
}

export const filesKey = (film: string) => ["files", film] as const;
export const useDocuments = (film: string) => useQuery<Document[]>(filesKey(film), () => ops.listFiles(film));

/** Files dropped from the computer onto a section of the tab. */
export function droppedFiles(e: DragEvent): File[] {
  e.preventDefault();
  return [...(e.dataTransfer?.files ?? [])];
}

/** Files of the computer as the film's: pictures as its pictures, the rest as its documents. */
export async function addDocumentPaths(film: string, paths: readonly string[]): Promise<void> {
  const pictures = paths.filter((p) => PICTURE_PATH.test(p));
  const rest = paths.filter((p) => !PICTURE_PATH.test(p));
  try {
    if (pictures.length) await ops.addImages(film, null, pictures, "computer");
    if (rest.length) await ops.addFiles(film, rest, true);
  } catch (failure) {
    sayFailure(failure);
  }
  cache.reload(filesKey(film));
}

export function Documents({ film, development }: { film: string; development: boolean }) {
  const docs = (useDocuments(film).data ?? []).filter((d) => d.kind !== "image");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [over, setOver] = useState(false);

  const add = async () => addDocumentPaths(film, await pickDocuments());
  const drop = async (files: File[]) => {
    await addPictureFiles(film, null, files.filter(isPicture), "computer");
    for (const f of files.filter((x) => !isPicture(x))) {
      try {
        await ops.addFileBytes(film, f.name, new Uint8Array(await f.arrayBuffer()), true);
      } catch (failure) {
        sayFailure(`${f.name}: ${userSentence(failure)}`);
      }
    }
    cache.reload(filesKey(film));
  };
  const rename = async (d: Document, name: string) => {
    setRenaming(null);
    const to = name.trim();
    if (!to || to === d.name) return;
    const put = (n: string) => cache.set<Document[]>(filesKey(film), (old) => (old ?? []).map((x) => (x.id === d.id ? { ...x, name: n } : x)));
    put(to);
    try {
      await ops.renameFile(film, d.id, to);
    } catch (failure) {
      put(d.name);
      sayFailure(failure);
    }
  };
  const remove = async (d: Document) => {
    if (!(await confirm({ ...removeQuestion(d.name), danger: true }))) return;
    try {
      await ops.deleteFile(film, d.id);
      cache.set<Document[]>(filesKey(film), (old) => (old ?? []).filter((x) => x.id !== d.id));
    } catch (failure) {
      sayFailure(failure);
    }
  };
  const menu = (d: Document, x: number, y: number) => {
    const items: MenuItem[] = [{ label: "Open", run: () => void ops.openFile(film, d.id).catch(sayFailure) }];
    if (development) items.push({ label: "Rename", run: () => setRenaming(d.id) }, "separator", { label: "Remove from project", danger: true, run: () => void remove(d) });
    openMenu(d.name, items, x, y);
  };

  return (
    <section
      className={"film-section documents" + (over ? " drop-over" : "")}
      aria-label="Documents"
      data-drop="documents"
      onDragOver={(e) => development && (e.preventDefault(), setOver(true))}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        if (development) void drop(droppedFiles(e));
      }}
    >
      <h2>Documents</h2>
      {docs.length === 0 && !development && <p className="empty">No documents yet</p>}
      <ul className="document-rows">
        {docs.map((d) => (
          <li key={d.id} className="document" data-id={d.id} onContextMenu={(e) => (e.preventDefault(), menu(d, e.clientX, e.clientY))}>
            <span className={"doc-badge doc-" + d.kind}>{documentBadge(d.kind)}</span>
            {renaming === d.id ? (
              <input
                autoFocus
                aria-label={"Rename " + d.name}
                defaultValue={d.name}
                onBlur={() => setRenaming(null)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.nativeEvent.isComposing) void rename(d, e.currentTarget.value);
                  else if (e.key === "Escape") (e.stopPropagation(), setRenaming(null));
                }}
              />
            ) : (
              <button type="button" className="quiet document-open" onClick={() => void ops.openFile(film, d.id).catch(sayFailure)}>
                <span className="document-name">{d.name}</span>
                {documentMeta(d) && <span className="meta">{documentMeta(d)}</span>}
              </button>
            )}
            <button
              type="button"
              className="quiet icon"
              aria-label={d.name + " options"}
              onClick={(e) => {
                const r = e.currentTarget.getBoundingClientRect();
                menu(d, r.left, r.bottom + 2);
              }}
            >
              ⋯
            </button>
          </li>
        ))}
        {development && (
          <li>
            <button type="button" className="add-tile" onClick={() => void add()}>
              <Plus size={14} aria-hidden="true" /> Add
            </button>
          </li>
        )}
      </ul>
    </section>
  );
}
