import { useEffect, useMemo, useRef, useState } from "react";
import { cache, useQuery } from "../cache";
import { ops } from "../commands";
import { failureText } from "../commands/sentence";
import { SizedPicture, useVideoSource } from "../media";
import { MentionSuggestions, readMentions, setOpenThread, writeMentions, type FilmPerson } from "../people";
import { sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import { getView, setView } from "../view";
import { resolvedKey, type RefView } from "../generate/generator";
import { clampFrame, clock, frameAt, frameCount, frameTime } from "./frames";
import { MarkUndo, type Snapshot, type VideoNote } from "./undo";
import { likeVideo, reuseVideoRun, saveVideoFile, type VideoRecord, type VideoRunRow, type Watching } from "./VideoTab";
import type { VideoSettings } from "./rules";

const LOOP_KEY = "quorvella.video.loop";
const VOLUME_KEY = "quorvella.video.volume";
const MAX_SPEED = 4;
const SPEEDS = [1, 2, 0.5];

/** One undo history a video, for as long as the page lives. */
const histories = new Map<string, MarkUndo>();
export function historyOf(film: string, videoId: string): MarkUndo {
  let h = histories.get(videoId);
  if (!h) {
    h = new MarkUndo({
      snapshot: () => ops.videoSnapshot(film, videoId) as Promise<Snapshot>,
      restore: (s) => ops.videoRestore(film, s),
    });
    histories.set(videoId, h);
  }
  return h;
}

const say = (text: string, action?: { label: string; run: () => void }) => useUi.getState().say(text, "info", action);

/** The video viewer, over the film window while a video is watched; a video note's bell row opens it at the note. */
export function VideoViewer({ film }: { film: string }) {
  const watching = useUi((s) => s.watching) as Watching | null;
  const bellGo = useUi((s) => s.bellGo) as { project_id?: string; video_id?: string | null; scene_id?: string | null; thread_id?: string | null; note_id?: string | null } | null;
  useEffect(() => {
    if (!bellGo?.video_id || bellGo.project_id !== film) return;
    useUi.setState({ bellGo: null });
    if (bellGo.scene_id) useUi.getState().openScene(bellGo.scene_id, true, "video");
    useUi.getState().watch({ videoId: bellGo.video_id, noteId: bellGo.thread_id ?? bellGo.note_id ?? null } satisfies Watching);
  }, [bellGo, film]);
  if (!watching?.videoId) return null;
  return <Open key={watching.videoId} film={film} w={watching} />;
}

type Direction = -1 | 0 | 1;

function Open({ film, w }: { film: string; w: Watching }) {
  const [gone, setGone] = useState(false);
  const q = useQuery<VideoRecord>(["video", film, w.videoId], () =>
    ops.getVideo(film, w.videoId).then(
      (out: VideoRecord) => (setGone(false), out),
      (failure: unknown) => {
        if (failureText(failure) === "That video was deleted") setGone(true);
        throw failure;
      },
    ),
  );
  const v = gone ? undefined : q.data;
  const notes = useQuery<VideoNote[]>(["video_notes", film, w.videoId], () => ops.videoNotes(film, w.videoId)).data ?? [];
  const el = useRef<HTMLVideoElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [frame, setFrame] = useState(w.frame ?? 0);
  const target = useRef<number | null>(null);
  const [direction, setDirection] = useState<Direction>(0);
  const [speed, setSpeed] = useState(1);
  const [loop, setLoop] = useState<boolean>(() => getView(LOOP_KEY, false));
  const [volume, setVolume] = useState<number>(() => getView(VOLUME_KEY, 1));
  const [muted, setMuted] = useState(false);
  const [marking, setMarking] = useState<number | null>(null);
  const [writing, setWriting] = useState<{ frame: number; mark: string | null; parent: string | null; edit: string | null; text: string; onMark: boolean } | null>(null);
  const [openThread, setThread] = useState<string | null>(w.noteId ?? null);
  const [full, setFull] = useState(false);
  const seqSeen = useRef<number | null>(null);
  if (v) seqSeen.current = v.seq;
  const undo = historyOf(film, w.videoId);
  const total = v ? frameCount(v) : 1;
  const source = useVideoSource(v?.playable ? v.path : null);

  const close = () => {
    setOpenThread(null, null);
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    useUi.getState().watch(null);
  };

  // The frame under the playhead follows the presented frames.
  useEffect(() => {
    const video = el.current;
    if (!video || !v) return;
    let handle = 0;
    const presented = () => {
      if (target.current === null || video.paused) setFrame(frameAt(v, video.currentTime));
      handle = video.requestVideoFrameCallback?.(presented) ?? 0;
    };
    handle = video.requestVideoFrameCallback?.(presented) ?? 0;
    const seeked = () => {
      if (target.current !== null) setFrame(target.current);
      target.current = null;
    };
    const time = () => video.paused || setFrame(frameAt(v, video.currentTime));
    video.addEventListener("seeked", seeked);
    video.addEventListener("timeupdate", time);
    return () => {
      video.cancelVideoFrameCallback?.(handle);
      video.removeEventListener("seeked", seeked);
      video.removeEventListener("timeupdate", time);
    };
  }, [v?.id, v?.fps_num]); // eslint-disable-line react-hooks/exhaustive-deps

  // Opened at a frame or a note: the playhead goes there once the video is known.
  useEffect(() => {
    if (!v) return;
    const note = w.noteId ? notes.find((n) => n.id === w.noteId) : undefined;
    const at = note?.frame ?? w.frame;
    if (at !== undefined && at !== null) seek(at);
    if (note) openThreadOf(note);
  }, [v?.id, notes.length > 0]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (el.current) (el.current.volume = volume), (el.current.muted = muted);
  }, [volume, muted, v?.id]);

  // Playing backwards steps frames on a timer: the browser refuses a negative playbackRate.
  useEffect(() => {
    const video = el.current;
    if (!video || !v) return;
    if (direction === 1) {
      video.playbackRate = speed;
      void video.play().catch(() => {});
      return;
    }
    video.pause();
    if (direction === 0) return;
    const fps = v.fps_num / Math.max(v.fps_den, 1) || 30;
    const every = Math.max(16, 1000 / (fps * speed));
    const frames = Math.max(1, Math.round((every / 1000) * fps * speed));
    const t = setInterval(() => {
      const now = target.current ?? frameAt(v, video.currentTime);
      if (now <= 0) return loop ? seek(frameCount(v) - 1) : setDirection(0);
      seek(now - frames);
    }, every);
    return () => clearInterval(t);
  }, [direction, speed, v?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  function seek(n: number) {
    const video = el.current;
    if (!v || !video) return;
    const f = clampFrame(v, n);
    target.current = f;
    setFrame(f);
    video.currentTime = frameTime(v, f);
  }

  const play = (d: Direction) => {
    if (d === 0) return setDirection(0);
    if (direction === d) setSpeed((s) => Math.min(MAX_SPEED, s * 2));
    else (setSpeed(1), setDirection(d));
  };
  const step = (d: number) => {
    setDirection(0);
    el.current?.pause();
    seek((target.current ?? frame) + d);
  };

  const under = v?.marks.find((m) => m.in_frame <= frame && frame <= m.out_frame) ?? null;
  const markNo = (id: string | null) => (v && id ? v.marks.findIndex((m) => m.id === id) + 1 : 0);

  const change = async (make: () => Promise<unknown>) => {
    try {
      const out = (await undo.change(make)) as VideoRecord;
      if (out?.id) cache.set(["video", film, out.id], out);
    } catch (failure) {
      sayFailure(failure);
    }
  };
  const setMark = (a: number, b: number) => change(() => ops.markSet(film, w.videoId, a, b));
  const trim = (id: string, a: number, b: number) => change(() => ops.markTrim(film, id, a, b));
  const stepUndo = async (back: boolean) => {
    try {
      if (await undo.step(back)) cache.reloadPrefix(["video", film, w.videoId]);
    } catch (failure) {
      sayFailure(failure);
    }
  };

  const saveFrame = async () => {
    if (!v) return;
    try {
      const out: { run_id: string; image_id: string; existed: boolean; scene_id: string | null } = await ops.saveFrame(film, v.id, frame);
      const show = () => {
        close();
        if (out.scene_id) useUi.getState().openScene(out.scene_id, false, "images");
        useUi.setState({ reveal: { imageId: out.image_id, runId: out.run_id, at: Date.now() } });
      };
      say(out.existed ? `Frame ${frame + 1} already saved` : `Frame ${frame + 1} saved`, { label: "Show", run: show });
    } catch (failure) {
      sayFailure(failure);
    }
  };

  const openThreadOf = (n: VideoNote) => {
    const root = n.parent_id ?? n.id;
    setThread(root);
    setOpenThread(film, root);
    void ops.threadOpened(film, root).catch(() => {});
  };

  const startNote = () => setWriting({ frame, mark: under?.id ?? null, parent: null, edit: null, text: "", onMark: !!under });

  const go = (d: number) => {
    const list = w.list ?? [];
    const at = list.indexOf(w.videoId);
    const next = list[at + d];
    if (at >= 0 && next) useUi.getState().watch({ ...w, videoId: next, noteId: null, frame: null } satisfies Watching);
  };

  const toggleFull = () => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    else void box.current?.requestFullscreen().catch(() => {});
  };
  useEffect(() => {
    const on = () => setFull(!!document.fullscreenElement);
    document.addEventListener("fullscreenchange", on);
    return () => document.removeEventListener("fullscreenchange", on);
  }, []);

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    if (document.querySelector('[role="alertdialog"]')) return;
    const t = e.target as HTMLElement | null;
    const typing = !!t?.closest("input, textarea, select, [contenteditable=true]");
    if (e.key === "Escape") {
      if (document.querySelector('[role="menu"]')) return;
      e.preventDefault();
      e.stopPropagation();
      if (document.fullscreenElement) return void document.exitFullscreen().catch(() => {});
      if (typing && !writing) return (t as HTMLElement).blur();
      if (writing) return setWriting(null);
      if (marking !== null) return setMarking(null);
      return close();
    }
    if (typing || document.querySelector('[role="menu"]')) return;
    const cmd = e.metaKey || e.ctrlKey;
    const k = e.key.toLowerCase();
    let done = true;
    if (cmd && k === "z") void stepUndo(!e.shiftKey);
    else if (cmd && k === "s") v && void saveVideoFile(film, v, run?.run.prompt ?? "");
    else if (cmd) done = false;
    else if (e.key === " ") play(direction === 0 ? 1 : 0);
    else if (k === "j") play(-1);
    else if (k === "k") play(0);
    else if (k === "l") play(1);
    else if (e.key === "ArrowLeft") step(-1);
    else if (e.key === "ArrowRight") step(1);
    else if (e.key === "ArrowUp") go(-1);
    else if (e.key === "ArrowDown") go(1);
    else if (k === "f") toggleFull();
    else if (k === "i") setMarking(frame);
    else if (k === "o") {
      if (marking !== null) void setMark(marking, frame);
      setMarking(null);
    } else if (k === "x") void change(() => ops.markWhole(film, w.videoId));
    else if (e.key === "Backspace" || e.key === "Delete") {
      if (under) void change(() => ops.markRemove(film, under.id));
    } else if (k === "n") startNote();
    else if (k === "s" && e.shiftKey) void saveFrame();
    else if (k === "a") v && (useUi.getState().askAboutVideos([{ video_id: v.id, frame, mark_id: under?.id ?? null }]), close());
    else done = false;
    if (done) (e.preventDefault(), e.stopPropagation());
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on, true);
    box.current?.focus();
    return () => window.removeEventListener("keydown", on, true);
  }, []);

  // The run behind the video, for "MADE WITH".
  const rows = useQuery<VideoRunRow[]>(["scene_videos", film, v?.scene_id ?? "", false], () => (v?.scene_id ? ops.sceneVideos(film, v.scene_id, false) : Promise.resolve([]))).data ?? [];
  const run = rows.find((r) => r.run.id === v?.run_id);

  if (gone) {
    return (
      <div className="viewer video-viewer" role="dialog" aria-label="Video view" aria-modal="true" data-viewer ref={box} tabIndex={-1}>
        <div className="viewer-head">
          <span className="spacer" />
          <button type="button" title="Close (Esc)" onClick={close}>Close</button>
        </div>
        <p className="gone">{seqSeen.current !== null ? "v" + seqSeen.current + " was deleted" : "That video was deleted"}</p>
      </div>
    );
  }

  const threads = notes.filter((n) => !n.parent_id);
  const fps = v ? v.fps_num / Math.max(v.fps_den, 1) : 0;
  const timeOf = (f: number) => (v ? clock(frameTime(v, f)) : "0:00");
  const percent = (f: number) => (total > 1 ? (f / (total - 1)) * 100 : 0);

  return (
    <div className={"viewer video-viewer" + (full ? " full" : "")} role="dialog" aria-label="Video view" aria-modal="true" data-viewer ref={box} tabIndex={-1}
      data-frame={frame} data-direction={direction} data-speed={speed} data-marking={marking ?? undefined}>
      <div className="viewer-head">
        <span className="crumb">{v ? "v" + v.seq : ""}</span>
        {marking !== null && <span className="marking" data-marking-hint>Marking… O to end</span>}
        <span className="spacer" />
        <button type="button" title="Previous (↑)" onClick={() => go(-1)}>Previous video</button>
        <button type="button" title="Next (↓)" onClick={() => go(1)}>Next video</button>
        <button type="button" title={full ? "Leave full screen (Esc)" : "Full screen (F)"} onClick={toggleFull}>{full ? "Leave full screen" : "Full screen"}</button>
        <button type="button" title="Close (Esc)" onClick={close}>Close</button>
      </div>
      <div className="viewer-body">
        <div className="video-stage">
          {v && (
            <video
              ref={el}
              src={source.src}
              preload="auto"
              loop={loop}
              playsInline
              onEnded={() => setDirection(0)}
              onClick={() => play(direction === 0 ? 1 : 0)}
            />
          )}
          {v && (!v.playable || source.failed) && <p className="video-note">Can't play this video here</p>}
          <Timeline
            marks={v?.marks ?? []}
            frame={frame}
            total={total}
            marking={marking}
            percent={percent}
            onSeek={(f) => step(f - frame)}
            onTrim={(id, a, b) => void trim(id, a, b)}
          />
          <div className="video-controls">
            <button type="button" onClick={() => play(direction === 0 ? 1 : 0)}>{direction === 0 ? "Play" : "Pause"}</button>
            <span className="playhead" aria-label={`Playhead, ${frame + 1} of ${total}`} data-playhead>
              {timeOf(frame) + " · " + (frame + 1) + " / " + total}
            </span>
            <select aria-label="Speed" value={direction === 0 ? 1 : speed} onChange={(e) => (setSpeed(Number(e.target.value)), setDirection(1))}>
              {SPEEDS.map((s) => <option key={s} value={s}>{s + "×"}</option>)}
            </select>
            <label className="toggle">
              <input type="checkbox" checked={loop} onChange={(e) => (setLoop(e.target.checked), setView(LOOP_KEY, e.target.checked))} />
              Loop
            </label>
            {v?.has_audio ? (
              <>
                <button type="button" onClick={() => setMuted((m) => !m)}>{muted ? "Unmute" : "Mute"}</button>
                <input type="range" aria-label="Volume" min={0} max={1} step={0.05} value={volume} onChange={(e) => (setVolume(Number(e.target.value)), setView(VOLUME_KEY, Number(e.target.value)))} />
              </>
            ) : (
              <span className="quiet-text">No sound</span>
            )}
            <span className="spacer" />
            {v && (
              <button type="button" aria-pressed={v.liked} title="Like" onClick={() => void likeVideo(film, v)}>
                {v.liked ? "Liked" : "Like"}
              </button>
            )}
            <button type="button" title="Save this frame as a picture (⇧S)" onClick={() => void saveFrame()}>Save frame</button>
            <button type="button" title="Save video (⌘S)" onClick={() => v && void saveVideoFile(film, v, run?.run.prompt ?? "")}>Save video</button>
          </div>
        </div>
        <aside className="viewer-details video-notes">
          <h4>MARKS AND NOTES</h4>
          <p className="hint">Mark the part you'd use with I and O. N writes a note.</p>
          <ol className="marks-list">
            {(v?.marks ?? []).map((m, i) => (
              <li key={m.id} data-mark={m.id}>
                <button type="button" onClick={() => step(m.in_frame - frame)}>{`Mark ${i + 1} · ${timeOf(m.in_frame)}–${timeOf(m.out_frame)}`}</button>
              </li>
            ))}
          </ol>
          {writing && (
            <NoteField
              film={film}
              writing={writing}
              markNo={markNo(writing.mark)}
              onChange={setWriting}
              onDone={() => setWriting(null)}
              videoId={w.videoId}
            />
          )}
          {!writing && (
            <button type="button" className="quiet" onClick={startNote}>Write a note</button>
          )}
          <ul className="threads">
            {threads.map((n) => (
              <li key={n.id} className={"thread" + (openThread === n.id ? " open" : "") + (n.done_at ? " done" : "")} data-note={n.id}>
                <Note film={film} n={n} fps={fps} v={v} markNo={markNo(n.mark_id)}
                  onOpen={() => (openThreadOf(n), step(n.frame - frame))}
                  onEdit={() => setWriting({ frame: n.frame, mark: n.mark_id, parent: null, edit: n.id, text: readMentions(n.text), onMark: !!n.mark_id })}
                />
                {openThread === n.id && (
                  <>
                    {notes.filter((r) => r.parent_id === n.id).map((r) => (
                      <div key={r.id} className="reply" data-note={r.id}>
                        <Note film={film} n={r} fps={fps} v={v} markNo={0} onOpen={() => {}} onEdit={() => setWriting({ frame: r.frame, mark: r.mark_id, parent: n.id, edit: r.id, text: readMentions(r.text), onMark: false })} />
                      </div>
                    ))}
                    <button type="button" className="quiet" onClick={() => setWriting({ frame: n.frame, mark: n.mark_id, parent: n.id, edit: null, text: "", onMark: false })}>Reply</button>
                  </>
                )}
              </li>
            ))}
          </ul>
          {run && <MadeWith film={film} settings={run.run.settings} prompt={run.run.prompt} />}
        </aside>
      </div>
    </div>
  );
}

function Timeline(props: {
  marks: VideoRecord["marks"];
  frame: number;
  total: number;
  marking: number | null;
  percent: (f: number) => number;
  onSeek: (f: number) => void;
  onTrim: (id: string, a: number, b: number) => void;
}) {
  const bar = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<{ id: string; edge: "in" | "out"; a: number; b: number } | null>(null);
  const frameOf = (x: number) => {
    const r = bar.current!.getBoundingClientRect();
    return Math.round(Math.max(0, Math.min(1, (x - r.left) / r.width)) * (props.total - 1));
  };
  return (
    <div
      className="timeline"
      ref={bar}
      data-timeline
      onPointerDown={(e) => {
        if ((e.target as HTMLElement).dataset.edge) return;
        props.onSeek(frameOf(e.clientX));
      }}
      onPointerMove={(e) => {
        if (!drag) return;
        const f = frameOf(e.clientX);
        setDrag(drag.edge === "in" ? { ...drag, a: Math.min(f, drag.b) } : { ...drag, b: Math.max(f, drag.a) });
      }}
      onPointerUp={() => {
        if (drag) props.onTrim(drag.id, drag.a, drag.b);
        setDrag(null);
      }}
    >
      {props.marks.map((m) => {
        const a = drag?.id === m.id ? drag.a : m.in_frame;
        const b = drag?.id === m.id ? drag.b : m.out_frame;
        return (
          <div key={m.id} className="mark" data-mark-range={`${a}-${b}`} style={{ left: props.percent(a) + "%", width: Math.max(0.4, props.percent(b) - props.percent(a)) + "%" }}>
            {(["in", "out"] as const).map((edge) => (
              <span
                key={edge}
                className={"edge " + edge}
                data-edge={edge}
                onPointerDown={(e) => {
                  e.stopPropagation();
                  (e.currentTarget.parentElement!.parentElement as HTMLElement).setPointerCapture(e.pointerId);
                  setDrag({ id: m.id, edge, a: m.in_frame, b: m.out_frame });
                }}
              />
            ))}
          </div>
        );
      })}
      {props.marking !== null && <div className="mark pending" style={{ left: props.percent(Math.min(props.marking, props.frame)) + "%", width: Math.abs(props.percent(props.frame) - props.percent(props.marking)) + "%" }} />}
      <div className="playhead-line" style={{ left: props.percent(props.frame) + "%" }} />
    </div>
  );
}

function Note({ film, n, fps, v, markNo, onOpen, onEdit }: { film: string; n: VideoNote; fps: number; v: VideoRecord | undefined; markNo: number; onOpen: () => void; onEdit: () => void }) {
  const at = v && fps > 0 ? clock(frameTime(v, n.frame)) : "0:00";
  const act = (p: Promise<unknown>) => void p.catch(sayFailure);
  return (
    <div className="note">
      <button type="button" className="note-open" onClick={onOpen}>
        <span className="author">{n.mine ? "You" : n.author}</span>
        <span className="at">{"at " + at + (markNo ? " · Mark " + markNo : "")}</span>
      </button>
      <p className="note-text">{readMentions(n.text)}</p>
      <span className="note-actions">
        <button type="button" onClick={() => act(ops.videoNoteDone(film, n.id, !n.done_at))}>{n.done_at ? "Not done" : "Done"}</button>
        {n.mine && <button type="button" onClick={onEdit}>Edit</button>}
        <button type="button" onClick={() => act(ops.videoNoteDelete(film, n.video_id, n.id))}>Delete</button>
      </span>
    </div>
  );
}

function NoteField(props: {
  film: string;
  videoId: string;
  writing: { frame: number; mark: string | null; parent: string | null; edit: string | null; text: string; onMark: boolean };
  markNo: number;
  onChange: (w: NoteFieldProps) => void;
  onDone: () => void;
}) {
  const { film, writing, onChange } = props;
  const field = useRef<HTMLTextAreaElement>(null);
  const picked = useRef<FilmPerson[]>([]);
  useEffect(() => field.current?.focus(), []);
  const send = async () => {
    const text = writeMentions(writing.text, picked.current);
    try {
      if (writing.edit) await ops.videoNoteEdit(film, writing.edit, text);
      else await ops.videoNoteAdd(film, props.videoId, { markId: writing.onMark ? writing.mark : null, frame: writing.frame, parentId: writing.parent, text });
      props.onDone();
    } catch (failure) {
      sayFailure(failure);
    }
  };
  return (
    <div className="note-field" data-note-field>
      <textarea
        ref={field}
        aria-label={writing.parent ? "Reply" : "Write a note"}
        placeholder={writing.parent ? "Reply" : "Write a note"}
        value={writing.text}
        onChange={(e) => onChange({ ...writing, text: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && !document.querySelector("[data-mention-list]")) (e.preventDefault(), void send());
        }}
      />
      <MentionSuggestions film={film} field={field} value={writing.text} onPick={(value, _caret, person) => ((picked.current = [...picked.current, person]), onChange({ ...writing, text: value }))} />
      {writing.mark && !writing.parent && !writing.edit && (
        <label className="toggle">
          <input type="checkbox" checked={writing.onMark} onChange={(e) => onChange({ ...writing, onMark: e.target.checked })} />
          {"Put it on Mark " + props.markNo}
        </label>
      )}
      <span className="note-actions">
        <button type="button" className="quiet" onClick={props.onDone}>Cancel</button>
        <button type="button" className="primary" disabled={!writing.text.trim()} onClick={() => void send()}>{writing.edit ? "Save" : writing.parent ? "Reply" : "Add note"}</button>
      </span>
    </div>
  );
}
type NoteFieldProps = { frame: number; mark: string | null; parent: string | null; edit: string | null; text: string; onMark: boolean };

function MadeWith({ film, settings, prompt }: { film: string; settings: VideoSettings; prompt: string }) {
  const pictures = useMemo(() => [settings.video?.start, settings.video?.end, ...(settings.references ?? [])].filter((r): r is NonNullable<typeof r> => !!r), [settings]);
  const views = useQuery<RefView[]>(resolvedKey(film, JSON.stringify(pictures.map((r) => r.source))), () => (pictures.length ? ops.resolveRefs(film, pictures) : Promise.resolve([]))).data ?? [];
  const tile = (label: string, source: string | undefined) => {
    const r = views.find((x) => x.source === source);
    return source ? (
      <figure key={label} className="made-ref">
        {r?.thumb_path ? <SizedPicture path={r.thumb_path} thumb={r.thumb_path} size={128} /> : <span className="missing">Missing</span>}
        <figcaption>{label}</figcaption>
      </figure>
    ) : null;
  };
  return (
    <section className="made-with">
      <h4>MADE WITH</h4>
      <p className="made-prompt">{prompt}</p>
      <div className="made-refs">
        {tile("Start", settings.video?.start?.source)}
        {tile("End", settings.video?.end?.source)}
        {(settings.references ?? []).map((r, i) => tile("Reference " + (i + 1), r.source))}
      </div>
      <button type="button" className="quiet" title="Put this prompt, its Start, End, references and settings back in the video composer" onClick={() => (useUi.getState().watch(null), void reuseVideoRun(film, settings))}>
        Reuse
      </button>
    </section>
  );
}
