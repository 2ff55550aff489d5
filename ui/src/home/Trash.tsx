import { useEffect, useState } from "react";
import { SizedPicture } from "../media";
import { Dialog, sayFailure } from "../shell/hud";
import { MOTION } from "../ui";
import { trashAge } from "./texts";

export interface TrashRow {
  kind: string;
  id: string;
  name: string;
  detail: string;
  deleted_at: string;
  note?: boolean | null;
  picture?: string | null;
  code?: string | null;
}

export const EMPTY_TRASH = "Nothing in Trash.";
export const TRASH_FOOT = "Gone for good 30 days after deleting.";

/** The Trash: rows read on opening and after each restore. Shared by the home screen and a film. */
export function TrashDialog({ load, restore, onClose }: { load: () => Promise<TrashRow[]>; restore: (row: TrashRow) => Promise<unknown>; onClose: () => void }) {
  const [rows, setRows] = useState<TrashRow[] | undefined>(undefined);
  const [restoring, setRestoring] = useState<Set<string>>(new Set());
  const [leaving, setLeaving] = useState<Set<string>>(new Set());
  const read = () => load().then(setRows, sayFailure);
  useEffect(() => void read(), []); // eslint-disable-line react-hooks/exhaustive-deps
  const put = (set: Set<string>, id: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  };
  const bring = async (row: TrashRow) => {
    setRestoring((s) => put(s, row.id, true));
    try {
      await restore(row);
      setLeaving((s) => put(s, row.id, true));
      await new Promise((done) => setTimeout(done, MOTION.fast));
      await read();
    } catch (f) {
      sayFailure(f);
    } finally {
      setRestoring((s) => put(s, row.id, false));
      setLeaving((s) => put(s, row.id, false));
    }
  };
  return (
    <Dialog label="Trash" className="dialog trash" onClose={onClose}>
      <h2>Trash</h2>
      {rows !== undefined && rows.length === 0 && <p className="empty">{EMPTY_TRASH}</p>}
      <ul className="trash-rows">
        {(rows ?? []).map((row) => (
          <li key={row.kind + row.id} data-id={row.id} className={leaving.has(row.id) ? "trash-row leaving" : "trash-row"}>
            <span className="trash-thumb">
              {row.note ? <span className="note-mark" aria-label="Note" /> : row.picture ? <SizedPicture path={row.picture} size={128} style={{ width: 40, height: 40 }} /> : <code>{row.code ?? ""}</code>}
            </span>
            <span className="trash-text">
              <span className="trash-name">{row.name}</span>
              <span className="trash-detail">{[row.detail, trashAge(row.deleted_at)].filter(Boolean).join(" · ")}</span>
            </span>
            <button type="button" disabled={restoring.has(row.id)} onClick={() => void bring(row)}>
              Restore
            </button>
          </li>
        ))}
      </ul>
      <p className="foot">{TRASH_FOOT}</p>
      <button type="button" className="quiet close" aria-label="Close" onClick={onClose}>
        ×
      </button>
    </Dialog>
  );
}
