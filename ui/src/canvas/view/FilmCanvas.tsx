// The film canvas: one row per scene with content, in the film's scene order, runs of empty
// scenes as one short row; the block moves as one and remembers where it was put.
import { useState, type PointerEvent as ReactPointerEvent } from "react";
import { notesKey, openNotes, useQuery, type Key } from "../../cache";
import { ops } from "../../commands";
import { useUi } from "../../ui/store";
import { useCanvas } from "../store";
import type { CanvasNode } from "../store/doc";
import type { CanvasStore, View } from "../store/store";
import { Tile } from "./Tile";
import {
  FILM_BLOCK_W, GAP, NOTHING_LINE, ROW_HEAD, SHOT_TILE, filmRows, nothingPlaced, rowsNear, type Box, type FilmRow, type SceneDigest,
} from "./layout";

const DRAG_FROM = 3;

interface SceneWindow {
  scene_id: string;
  canvas_id: string | null;
  nodes: CanvasNode[];
  inbox_count: number;
}

interface SceneRow {
  id: string;
  code: string;
  title: string;
  kind: string;
}

const visible = (n: CanvasNode) => !(n.data && (n.data as Record<string, unknown>).hidden === true);

export function digest(w: SceneWindow, row: SceneRow | undefined): SceneDigest & { window: SceneWindow } {
  const top = w.nodes.filter((n) => n.parent_id === null && visible(n));
  return {
    id: w.scene_id, code: row?.code ?? "", title: row?.title ?? "", content: top.length > 0, window: w,
    shots: w.nodes.filter((n) => n.kind === "shot").length,
    groups: top.filter((n) => n.kind === "group" && n.name).length,
  };
}

/** The pictures a scene's window shows, each once. */
const picturesOf = (w: SceneWindow): string[] => [...new Set(w.nodes.filter((n) => n.image_id && visible(n)).map((n) => n.image_id!))];

const placeOf = (store: CanvasStore) => {
  const p = store.state.state.scenes as { x?: unknown; y?: unknown } | undefined;
  return { x: typeof p?.x === "number" ? p.x : 0, y: typeof p?.y === "number" ? p.y : 0 };
};
const foldedOf = (store: CanvasStore) => (Array.isArray(store.state.state.folded) ? (store.state.state.folded as string[]) : []);

/** The block's box on the board, for fitting. */
export function filmBlockBox(store: CanvasStore): Box {
  const at = placeOf(store);
  const { h, empty } = filmRows((store.state.scenes as SceneWindow[]).map((w) => digest(w, undefined)), foldedOf(store));
  return { x: at.x, y: at.y, w: empty ? NOTHING_LINE.w : FILM_BLOCK_W, h };
}

export function FilmCanvas({ film, store, view, height }: { film: string; store: CanvasStore; view: View; height: number; commitLocal: <T>(f: () => T) => T }) {
  const s = useCanvas(store);
  const scenes = useQuery<SceneRow[]>(["scenes", film], () => ops.listScenes(film)).data ?? [];
  const byId = new Map(scenes.map((x) => [x.id, x]));
  const windows = (s.scenes as SceneWindow[]).map((w) => digest(w, byId.get(w.scene_id)));
  // The open notes on each scene's pictures, asked once for every picture the windows show.
  const shown = [...new Set(windows.flatMap((w) => picturesOf(w.window)))].sort();
  const notes = useQuery<{ image_id?: string | null; done_at?: string | null }[]>(notesKey(film, shown) as Key, () =>
    shown.length ? ops.imageNotes(film, shown) : Promise.resolve([]),
  ).data;
  const open = openNotes(notes ?? []);
  const folded = foldedOf(store);
  const { rows, h, empty } = filmRows(windows, folded);
  const at = placeOf(store);
  const [drag, setDrag] = useState<{ sx: number; sy: number; dx: number; dy: number; far: boolean } | null>(null);
  const bx = at.x + (drag?.far ? drag.dx / view.zoom : 0);
  const by = at.y + (drag?.far ? drag.dy / view.zoom : 0);

  const down = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || (e.target as Element).closest("button")) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    setDrag({ sx: e.clientX, sy: e.clientY, dx: 0, dy: 0, far: false });
  };
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!drag) return;
    const dx = e.clientX - drag.sx;
    const dy = e.clientY - drag.sy;
    setDrag({ ...drag, dx, dy, far: drag.far || Math.hypot(dx, dy) > DRAG_FROM });
  };
  const up = () => {
    const d = drag;
    setDrag(null);
    if (d?.far) store.setState({ scenes: { x: Math.round(at.x + d.dx / view.zoom), y: Math.round(at.y + d.dy / view.zoom) } });
  };
  const fold = (id: string) => store.setState({ folded: folded.includes(id) ? folded.filter((x) => x !== id) : [...folded, id] });
  const openScene = (id: string) => {
    useUi.getState().openScene(id, false, "images");
    useUi.getState().setCanvas(true);
  };

  if (!s.loaded) return null;
  if (empty) {
    return (
      <div className="film-block film-nothing" data-film-block style={{ left: bx, top: by, width: NOTHING_LINE.w, height: NOTHING_LINE.h }} onPointerDown={down} onPointerMove={move} onPointerUp={up}>
        {nothingPlaced(windows.length)}
      </div>
    );
  }
  const near = rowsNear(rows, by, { y: view.y, zoom: view.zoom, height });
  return (
    <div className="film-block" data-film-block data-rows={rows.length} data-drawn={near.length} style={{ left: bx, top: by, width: FILM_BLOCK_W, height: h }} onPointerDown={down} onPointerMove={move} onPointerUp={up}>
      {near.map((r) => (
        <Row key={r.kind === "empty" ? "e:" + r.ids[0] : r.scene.id} row={r} store={store} openNotes={open} onFold={fold} onOpen={openScene} />
      ))}
    </div>
  );
}

function Row({ row, store, openNotes, onFold, onOpen }: { row: FilmRow; store: CanvasStore; openNotes: Map<string, number>; onFold: (id: string) => void; onOpen: (id: string) => void }) {
  if (row.kind === "empty") {
    const codes = row.first === row.last ? row.first : row.first + " – " + row.last;
    return (
      <div className="film-row film-row-empty" data-scenes={row.ids.join(" ")} style={{ top: row.y, height: row.h }}>
        {codes + " · nothing placed yet"}
      </div>
    );
  }
  const sc = row.scene as SceneDigest & { window: SceneWindow };
  const nodes = sc.window.nodes;
  const shots = nodes.filter((n) => n.kind === "shot").sort((a, b) => a.z - b.z || a.x - b.x);
  const frameOf = (shot: CanvasNode) => (typeof shot.data?.cover === "string" ? shot.data.cover : (shot.image_id ?? nodes.find((n) => n.parent_id === shot.id && n.image_id)?.image_id ?? null));
  const emptyShots = shots.filter((x) => !frameOf(x)).length;
  const groups = nodes.filter((n) => n.parent_id === null && n.kind === "group" && n.name);
  const cardsIn = (g: string): number => nodes.filter((n) => n.parent_id === g).reduce((t, n) => t + (n.kind === "card" && visible(n) ? 1 : 0) + (n.kind === "group" ? cardsIn(n.id) : 0), 0);
  const images = store.state.images;
  const notes = picturesOf(sc.window).reduce((t, id) => t + (openNotes.get(id) ?? 0), 0);
  const counts = [
    shots.length ? shots.length + (shots.length === 1 ? " shot" : " shots") + (emptyShots ? " · " + emptyShots + " empty" : "") : null,
    notes ? notes + (notes === 1 ? " note" : " notes") : null,
    sc.window.inbox_count ? "Inbox " + sc.window.inbox_count : null,
  ].filter(Boolean);
  return (
    <div className="film-row" data-scene={sc.id} data-folded={row.folded || undefined} style={{ top: row.y, height: row.h }}>
      <div className="film-row-head" style={{ height: ROW_HEAD }}>
        <button type="button" className="row-fold" aria-label={(row.folded ? "Open " : "Fold ") + sc.code} onClick={() => onFold(sc.id)}>
          {row.folded ? "▸" : "▾"}
        </button>
        <button type="button" className="row-open" onClick={() => onOpen(sc.id)} title={"Open " + sc.code}>
          <span className="row-code">{sc.code}</span> <span className="row-title">{sc.title}</span>
        </button>
        <span className="row-counts">{counts.join(" · ")}</span>
      </div>
      {!row.folded && (
        <div className="film-row-body">
          {shots.length > 0 && (
            <div className="shot-tiles" style={{ gridTemplateColumns: `repeat(${SHOT_TILE.perRow}, ${SHOT_TILE.w}px)`, gap: GAP }}>
              {shots.map((x, i) => {
                const f = frameOf(x);
                const img = f ? images[f] : undefined;
                const options = nodes.filter((n) => n.parent_id === x.id && n.kind === "card").length;
                return (
                  <div key={x.id} className="shot-tile" data-shot={x.id}>
                    <div className="tile-picture" style={{ width: SHOT_TILE.w, height: SHOT_TILE.h }}>
                      {img && <Tile img={img} className="tile-fill" />}
                    </div>
                    <div className="tile-label" style={{ height: SHOT_TILE.label }}>
                      {i + 1 + (x.name ? " " + x.name : "") + (options ? " · " + options : "")}
                    </div>
                  </div>
                );
              })}
            </div>
          )}
          {groups.length > 0 && (
            <div className="group-line" style={{ marginTop: shots.length ? 12 : 0 }}>
              {groups.map((g) => (
                <span key={g.id} className="group-chip">
                  {g.name} · {cardsIn(g.id)}
                </span>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
