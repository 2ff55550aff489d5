// The Inbox (liked pictures not placed yet, dragged onto the board) and the Shots strip of a
// scene, each on the canvas or folded into its capsule.
import type { PointerEvent as ReactPointerEvent } from "react";
import { openMenu } from "../../shell/hud";
import { cardAge } from "../../home/texts";
import { useCanvas } from "../store";
import type { CanvasNode } from "../store/doc";
import type { CanvasStore } from "../store/store";
import * as act from "./actions";
import { playFor, secondsText } from "./layout";
import { Tile } from "./Tile";

/** The scene's shots in strip order. */
export function shotsOf(store: CanvasStore): CanvasNode[] {
  const nodes = Object.values(store.state.doc.nodes);
  const strips = nodes.filter((n) => n.kind === "shots").sort((a, b) => a.y - b.y || a.x - b.x);
  const order = new Map(strips.map((s, i) => [s.id, i]));
  return nodes
    .filter((n) => n.kind === "shot")
    .sort((a, b) => (order.get(a.parent_id ?? "") ?? -1) - (order.get(b.parent_id ?? "") ?? -1) || a.z - b.z || a.x - b.x);
}

/** The picture a shot shows: its locked frame, else its first card. */
export function frameOf(store: CanvasStore, shot: CanvasNode): string | null {
  const cover = shot.data?.cover;
  if (typeof cover === "string") return cover;
  if (shot.image_id) return shot.image_id;
  return Object.values(store.state.doc.nodes).find((n) => n.parent_id === shot.id && n.image_id)?.image_id ?? null;
}

export function Drawer(props: {
  kind: string;
  store: CanvasStore;
  ctx: act.Ctx;
  viewer: boolean;
  onPlay: (index: number) => void;
  startDrag: (ids: string[], e: ReactPointerEvent) => void;
}) {
  const { store, ctx, viewer } = props;
  const s = useCanvas(store);
  const close = () => store.patch({ drawer: null });
  if (props.kind === "inbox") {
    const inbox = store.inbox();
    const picked = s.sel.filter((id) => id.startsWith("inbox:")).map((id) => id.slice(6));
    return (
      <aside className="canvas-hud canvas-drawer" aria-label="Canvas · Inbox" data-drawer="inbox">
        <header>
          <span>Inbox</span>
          <span className="drawer-count">{inbox.length}</span>
          <button type="button" aria-label="Close Inbox" title="Into its capsule · ⇧I" onClick={close}>
            ×
          </button>
        </header>
        {inbox.length === 0 && <p className="drawer-empty">Liked pictures of this scene wait here.</p>}
        <div className="inbox-grid">
          {inbox.map((img) => (
            <div
              key={img.id}
              className="inbox-picture"
              data-image={img.id}
              data-selected={picked.includes(img.id) || undefined}
              // The page's own drag carries it onto the board, not the browser's.
              onDragStart={(e) => e.preventDefault()}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                const ids = picked.includes(img.id) ? picked : [img.id];
                store.select(e.shiftKey ? [...new Set([...s.sel, "inbox:" + img.id])] : ids.map((i) => "inbox:" + i));
                if (!viewer) props.startDrag(ids, e);
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                if (viewer) return;
                const ids = picked.includes(img.id) ? picked : [img.id];
                openMenu("Inbox picture", [{ label: "Unlike…", run: () => void act.unlikeAsked(ctx, ids) }], e.clientX, e.clientY);
              }}
            >
              <Tile img={img} className="tile-fill" />
            </div>
          ))}
        </div>
      </aside>
    );
  }
  const shots = shotsOf(store);
  return (
    <aside className="canvas-hud canvas-drawer" aria-label="Shots" data-drawer="shots">
      <header>
        <span>Shots</span>
        <span className="drawer-count">{shots.length}</span>
        {shots.length > 0 && (
          <button type="button" onClick={() => props.onPlay(0)} title="Play · ⌥⌘↩">
            Play
          </button>
        )}
        <button type="button" aria-label="Close Shots" title="Into its capsule · ⇧S" onClick={close}>
          ×
        </button>
      </header>
      {shots.length === 0 && <p className="drawer-empty">No shots yet</p>}
      <ol className="shot-list">
        {shots.map((shot, i) => {
          const frame = frameOf(store, shot);
          const img = frame ? s.images[frame] : undefined;
          const a = shot.approval as { by?: string; mine?: boolean; at?: string } | null | undefined;
          const ms = playFor(shot.data?.seconds);
          return (
            <li key={shot.id} className="shot-row" data-shot={shot.id}>
              {img ? <Tile img={img} className="shot-picture" /> : <span className="shot-empty" />}
              <div>
                <div className="shot-title">{"Shot " + (i + 1) + (shot.name ? " · " + shot.name : "")}</div>
                {a && <div className="shot-approval">{"Approved by " + (a.mine ? "you" : (a.by ?? "someone")) + " · " + cardAge(a.at ?? "")}</div>}
                <label className="shot-seconds">
                  <input
                    aria-label="Seconds this shot plays"
                    inputMode="decimal"
                    defaultValue={typeof shot.data?.seconds === "string" || typeof shot.data?.seconds === "number" ? String(shot.data.seconds) : ""}
                    disabled={viewer}
                    onBlur={(e) => {
                      const d = store.state.doc;
                      const cur = d.nodes[shot.id];
                      const v = e.currentTarget.value.trim();
                      if (!cur || v === String(cur.data?.seconds ?? "")) return;
                      const data = { ...cur.data };
                      if (v) data.seconds = v;
                      else delete data.seconds;
                      store.commit({ ...d, nodes: { ...d.nodes, [shot.id]: { ...cur, data } } });
                    }}
                    onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
                  />
                  <span className="shot-length">{secondsText(ms)}</span>
                </label>
              </div>
            </li>
          );
        })}
      </ol>
    </aside>
  );
}
