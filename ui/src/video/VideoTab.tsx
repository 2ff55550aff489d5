import { useEffect, useState, type MouseEvent as ReactMouseEvent } from "react";
import { cache, useQuery } from "../cache";
import { ops } from "../commands";
import { generateAtPrice, pressGuard, uuid4, type PressGuard } from "../commands/press";
import { saveVideo } from "../files";
import { FAILED, MAKING, STATUS_WORDS } from "../generate/runs";
import { SizedPicture, useVideoSource } from "../media";
import { confirm, openMenu, sayFailure, type MenuItem } from "../shell/hud";
import { activeTab, useUi } from "../ui";
import { getView, setView } from "../view";
import { VideoComposer, draftKey, useVideoModels, type VideoDraft } from "./Composer";
import { price, since, type VideoSettings } from "./rules";
import type { VideoMark } from "./undo";
import "./video.css";
import { usePricesShown } from "../generate/prices";

export interface VideoRecord {
  id: string;
  run_id: string;
  scene_id: string | null;
  seq: number;
  path: string;
  poster_path: string | null;
  w: number;
  h: number;
  duration_ms: number;
  fps_num: number;
  fps_den: number;
  has_audio: boolean;
  playable: boolean;
  liked: boolean;
  marks: VideoMark[];
  note_count: number;
}

export interface VideoRunRow {
  run: {
    id: string;
    status: string;
    prompt: string;
    settings: VideoSettings;
    est_cost_usd: number | null;
    created_at: string;
    batch_id: string | null;
    error: string | null;
    status_note: string | null;
  };
  video: VideoRecord | null;
}

/** What the viewer is asked to show. */
export interface Watching {
  videoId: string;
  /** The videos ↑ and ↓ step through. */
  list?: string[];
  noteId?: string | null;
  frame?: number | null;
}


interface Layout {
  mode: "batches" | "grid";
  perRow: number;
}
const layoutKey = (film: string) => "quorvella.layout.video." + film;

export const videosKey = (film: string, scene: string, liked: boolean) => ["scene_videos", film, scene, liked];
const say = (text: string, action?: { label: string; run: () => void }) => useUi.getState().say(text, "info", action);

/** A file name for a saved video: from the prompt, then "-v" and its number. */
export function videoFileName(prompt: string, seq: number): string {
  const base = prompt.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 40) || "video";
  return `${base}-v${seq}.mp4`;
}

export async function saveVideoFile(film: string, v: VideoRecord, prompt: string): Promise<void> {
  const name = videoFileName(prompt, v.seq);
  const dest = await saveVideo(name);
  if (!dest) return;
  try {
    await ops.exportVideo(film, v.id, dest);
    say("Saved " + (dest.split("/").pop() ?? name));
  } catch (failure) {
    sayFailure(failure);
  }
}

/** Likes or unlikes; unliking a video with marks asks first, because its marks go. */
export async function likeVideo(film: string, v: VideoRecord): Promise<void> {
  if (v.liked && v.marks.length > 0) {
    const n = v.marks.length;
    const yes = await confirm({
      title: "Unlike v" + v.seq + "?",
      body: n === 1 ? "Its 1 mark goes. Notes stay." : "Its " + n + " marks go. Notes stay.",
      action: "Unlike",
    });
    if (!yes) return;
  }
  try {
    await ops.setVideoLiked(film, v.id, !v.liked);
  } catch (failure) {
    sayFailure(failure);
  }
}

async function copyPrompt(prompt: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(prompt);
    say("Copied");
  } catch {
    useUi.getState().say("Couldn't copy the prompt", "error");
  }
}

/** Puts a run's prompt, pictures and settings back in the video composer. */
export async function reuseVideoRun(film: string, settings: VideoSettings): Promise<void> {
  const before = cache.peek<VideoDraft>(draftKey(film))?.settings ?? null;
  try {
    cache.set(draftKey(film), await ops.setVideoDraft(film, settings));
    if (before) say("Replaced", { label: "Undo", run: () => void ops.setVideoDraft(film, before).then((d: VideoDraft) => cache.set(draftKey(film), d), sayFailure) });
    document.querySelector<HTMLTextAreaElement>("[data-video-composer] textarea")?.focus();
  } catch (failure) {
    sayFailure(failure);
  }
}

async function hideRuns(film: string, runs: string[], said: string): Promise<void> {
  try {
    for (const id of runs) await ops.hideRun(film, id);
    say(said, { label: "Undo", run: () => void Promise.all(runs.map((id) => ops.unhideRun(film, id))).catch(sayFailure) });
  } catch (failure) {
    sayFailure(failure);
  }
}

/** The Video tab of a scene: its videos in batches or a grid, and the video composer under them. */
export function VideoTab({ film, scene }: { film: string; scene: string }) {
  const liked = useUi((s) => activeTab(s)?.liked ?? false);
  const rows = useQuery<VideoRunRow[]>(videosKey(film, scene, liked), () => ops.sceneVideos(film, scene, liked)).data;
  const [layout, setLayoutState] = useState<Layout>(() => ({ mode: "batches", perRow: 2, ...getView<Partial<Layout>>(layoutKey(film), {}) }));
  const setLayout = (l: Partial<Layout>) =>
    setLayoutState((old) => {
      const next = { ...old, ...l, perRow: Math.max(1, Math.min(4, l.perRow ?? old.perRow)) };
      setView(layoutKey(film), next);
      return next;
    });
  const [now, setNow] = useState(Date.now());
  const making = rows?.some((r) => MAKING.has(r.run.status)) ?? false;
  useEffect(() => {
    if (!making) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [making]);

  const videos = (rows ?? []).map((r) => r.video).filter((v): v is VideoRecord => !!v);
  const open = (v: VideoRecord) => useUi.getState().watch({ videoId: v.id, list: videos.map((x) => x.id) } satisfies Watching);
  const batches: { id: string; rows: VideoRunRow[] }[] = [];
  for (const r of rows ?? []) {
    const id = r.run.batch_id ?? r.run.id;
    const last = batches[batches.length - 1];
    if (last?.id === id) last.rows.push(r);
    else batches.push({ id, rows: [r] });
  }
  const grid = layout.mode === "grid";

  return (
    <div className="video-view" data-video-tab>
      <div className="video-list">
        <div className="batches-bar">
          <div role="group" aria-label="Layout">
            <button type="button" aria-pressed={!grid} onClick={() => setLayout({ mode: "batches" })}>
              Batches
            </button>
            <button type="button" aria-pressed={grid} onClick={() => setLayout({ mode: "grid" })}>
              Grid
            </button>
          </div>
          <button type="button" className="quiet" disabled={layout.perRow >= 4} onClick={() => setLayout({ perRow: layout.perRow + 1 })}>
            Smaller
          </button>
          <button type="button" className="quiet" disabled={layout.perRow <= 1} onClick={() => setLayout({ perRow: layout.perRow - 1 })}>
            Bigger
          </button>
          <label className="liked-only">
            <input type="checkbox" checked={liked} onChange={() => useUi.getState().toggleLiked()} />
            Only liked videos
          </label>
        </div>
        {rows && rows.length === 0 && <p className="empty">{liked ? "No liked videos here" : "No videos yet"}</p>}
        {grid ? (
          <div className="video-grid" style={{ gridTemplateColumns: `repeat(${layout.perRow}, 1fr)` }}>
            {(rows ?? []).map((r) => (
              <Card key={r.run.id} film={film} row={r} now={now} onOpen={open} />
            ))}
          </div>
        ) : (
          batches.map((b) => <Batch key={b.id} film={film} rows={b.rows} perRow={layout.perRow} now={now} onOpen={open} />)
        )}
      </div>
      <VideoComposer film={film} scene={scene} />
    </div>
  );
}

// A batch's guard outlives its element: the list may draw the batch anew while a retry runs.
const retryGuards = new Map<string, { guard: PressGuard; show: (busy: boolean) => void }>();
function retryGuard(batch: string, show: (busy: boolean) => void): PressGuard {
  let kept = retryGuards.get(batch);
  if (!kept) {
    const entry = { show, guard: pressGuard((b) => entry.show(b)) };
    retryGuards.set(batch, (kept = entry));
  }
  kept.show = show;
  return kept.guard;
}

function Batch({ film, rows, perRow, now, onOpen }: { film: string; rows: VideoRunRow[]; perRow: number; now: number; onOpen: (v: VideoRecord) => void }) {
  const first = rows[0]!.run;
  const prices = usePricesShown();
  const models = useVideoModels();
  const running = rows.filter((r) => MAKING.has(r.run.status));
  const failed = rows.filter((r) => FAILED.has(r.run.status));
  const model = models?.find((m) => m.id === first.settings?.model_id);
  const retryPrice = model && first.settings?.video ? price(model, { ...first.settings, count: failed.length || 1 }) : null;

  const [busy, setBusy] = useState(false);
  const guard = retryGuard(first.id, setBusy);
  // One press makes each failed video once: one intent per video, kept when a new price is asked.
  const retry = (e: ReactMouseEvent) =>
    void guard.press(e, async (intent) => {
      if (failed.some((r) => r.run.status === "unknown") && !(await confirm({ title: "Make it again?", body: "This may already have been made and charged.", action: "Make it again" }))) return;
      for (const [i, r] of failed.entries()) {
        const once = i === 0 ? intent : uuid4();
        try {
          if (r.run.status === "collect_failed") await ops.retryDownload(r.run.id);
          else
            await generateAtPrice(
              (accept) => ops.retryRun(r.run.id, once, accept),
              (title, action) => confirm({ title, body: "The service quotes a new price for this video.", action }),
            );
        } catch (failure) {
          sayFailure(failure);
        }
      }
    });
  const deleteBatch = async () => {
    const likedCount = rows.filter((r) => r.video?.liked).length;
    const count = rows.length;
    const body = (count === 1 ? "1 video" : count + " videos") + (likedCount ? `, ${likedCount} liked` : "") + ".";
    if (!(await confirm({ title: "Delete this batch?", body, action: "Delete batch", danger: true }))) return;
    await hideRuns(film, rows.map((r) => r.run.id), "Deleted batch");
  };

  return (
    <section className="video-batch" data-batch={first.batch_id ?? first.id}>
      <header className="batch-head">
        <p className="batch-prompt">{first.prompt}</p>
        <span className="spacer" />
        <button type="button" className="quiet" title="Put this prompt, its images and settings back in the composer" onClick={() => void reuseVideoRun(film, first.settings)}>
          Reuse
        </button>
        <button
          type="button"
          className="quiet"
          title="Ask the assistant about these videos"
          onClick={() => useUi.getState().askAboutVideos(rows.flatMap((r) => (r.video ? [{ video_id: r.video.id, frame: null, mark_id: null }] : [])))}
        >
          Ask
        </button>
        {running.length > 0 && (
          <button type="button" className="quiet" onClick={() => void Promise.all(running.map((r) => ops.cancelRun(r.run.id))).catch(sayFailure)}>
            Cancel
          </button>
        )}
        {failed.length > 0 && (
          <button type="button" className="quiet" disabled={busy || guard.busy} aria-busy={busy || undefined} onClick={retry}>
            {"Retry" + (prices && retryPrice !== null ? " · $" + retryPrice.toFixed(2) : "")}
          </button>
        )}
        <button type="button" className="quiet" onClick={() => void deleteBatch()}>
          Delete batch…
        </button>
      </header>
      <div className="video-grid" style={{ gridTemplateColumns: `repeat(${perRow}, 1fr)` }}>
        {rows.map((r) => (
          <Card key={r.run.id} film={film} row={r} now={now} onOpen={onOpen} />
        ))}
      </div>
    </section>
  );
}

function Preview({ path }: { path: string }) {
  const { src } = useVideoSource(path);
  return <video src={src} muted autoPlay loop playsInline />;
}

function Card({ film, row, now, onOpen }: { film: string; row: VideoRunRow; now: number; onOpen: (v: VideoRecord) => void }) {
  const { run, video: v } = row;
  const [preview, setPreview] = useState(false);
  const making = MAKING.has(run.status);
  const word = STATUS_WORDS[run.status];
  const disk = run.error?.includes("disk is full") ? "The disk is full" : null;

  const menu = (e: ReactMouseEvent) => {
    e.preventDefault();
    const items: MenuItem[] = [];
    if (v) {
      items.push({ label: "Open", run: () => onOpen(v) });
      items.push({ label: v.liked ? "Unlike" : "Like", run: () => void likeVideo(film, v) });
    }
    items.push(v ? { label: "Save video…", run: () => void saveVideoFile(film, v, run.prompt) } : { label: "Still making", run: () => {}, disabled: true });
    items.push({ label: "Copy prompt", run: () => void copyPrompt(run.prompt) });
    if (!making) items.push("separator", { label: "Delete", danger: true, run: () => void hideRuns(film, [run.id], "Deleted") });
    openMenu("Video", items, e.clientX, e.clientY);
  };

  return (
    <div
      className={"video-card" + (v?.liked ? " liked" : "")}
      data-video-card={v?.id ?? run.id}
      data-status={run.status}
      tabIndex={0}
      onContextMenu={menu}
      onDoubleClick={() => v && onOpen(v)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && v) onOpen(v);
      }}
      onMouseEnter={() => setPreview(true)}
      onMouseLeave={() => setPreview(false)}
    >
      <div className="video-frame" style={{ aspectRatio: v && v.w && v.h ? `${v.w} / ${v.h}` : "16 / 9" }} onClick={() => v && onOpen(v)}>
        {v && v.playable && preview ? (
          <Preview path={v.path} />
        ) : v?.poster_path ? (
          <SizedPicture path={v.poster_path} thumb={v.poster_path} size={512} />
        ) : (
          <span className="video-blank" />
        )}
        {v && !v.playable && <span className="video-note">Can't play this video here</span>}
        {(word || disk) && (
          <span className={"run-status" + (making ? " pulsing" : "")} data-run-status>
            {disk ?? word}
            {making && <small>{" " + since(run.created_at, now)}</small>}
          </span>
        )}
      </div>
      <div className="video-meta">
        {v && <span className="seq">{"v" + v.seq}</span>}
        {v && <span>{Math.round(v.duration_ms / 1000) + " s"}</span>}
        {v && v.marks.length > 0 && <span data-marks>{v.marks.length === 1 ? "1 mark" : v.marks.length + " marks"}</span>}
        {v && v.note_count > 0 && <span data-notes>{v.note_count === 1 ? "1 note" : v.note_count + " notes"}</span>}
        {v && !v.has_audio && <span className="quiet-text">No sound</span>}
        <span className="spacer" />
        {v && (
          <button type="button" className="quiet" aria-pressed={v.liked} onClick={() => void likeVideo(film, v)}>
            {v.liked ? "Unlike" : "Like"}
          </button>
        )}
        <button type="button" className="quiet" aria-label="More" aria-haspopup="menu" onClick={menu}>
          ⋯
        </button>
      </div>
    </div>
  );
}
