// The mock's videos: the video draft, video runs, marks (joined as the core joins them), likes,
// notes with their rules, snapshots and restores, saved frames and exports. Records carry the
// core's keys in the core's order and every frame number is clamped as the core clamps it.

import * as rec from "./records";
import { refuse, type Row } from "./records";
import { MODELS, ref } from "./generator";
import { PICTURES, USER } from "./data";
import { validate, type VideoModel, type VideoSettings } from "../video/rules";

type Args = Record<string, any>;

/** The clip every mock video plays; the browser tests serve a real one there. */
export const SAMPLE_CLIP = "/mock/videos/harbour.mp4";

const VIDEO_MODELS = MODELS.filter((m) => m.media === "video") as unknown as VideoModel[];

export interface VideoFilm {
  film: { id: string; role?: string | null; account: string | null; created_at: string };
  scenes: Row[];
  active: string | null;
  videoDraft: { revision: number; settings: rec.GenSettings };
  videos: Row[];
  videoNotes: Row[];
  scene(id: unknown): Row;
}

export interface VideoHost {
  of(projectId: unknown): VideoFilm;
  runs(): Row[];
  emit(type: string, fields?: Record<string, unknown>): void;
  image(projectId: string, imageId: unknown): Row;
  /** A finished run of pictures in a scene. */
  made(w: VideoFilm, sceneId: string | null, prompt: string, paths: readonly string[]): Row;
  recount(projectId: string): void;
}

/** Frames as the mark and note commands count them: a denominator below 1 counts as 1. */
export function frames(v: Row): number {
  return Math.max(1, Math.ceil(((v.duration_ms / 1000) * v.fps_num) / Math.max(v.fps_den, 1)));
}
const clamp = (v: Row, n: unknown) => Math.max(0, Math.min(frames(v) - 1, Math.trunc(Number(n) || 0)));

function strip(r: Row): Row {
  const { hidden: _h, deleted: _d, ...rest } = r;
  return rest;
}

/** The draft settings made from the catalogue when none is stored. */
export function defaultDraft(): rec.GenSettings {
  const m = VIDEO_MODELS[0];
  return {
    prompt: "",
    model_id: m?.id ?? "kling-4",
    aspect: m?.aspects[0] ?? "16:9",
    count: 1,
    references: [],
    resolution: null,
    video: { start: null, end: null, duration: m?.video?.default_duration ?? 5, sound: true },
  };
}

function video(r: Row, seq: number, more: Row = {}): Row {
  return {
    id: rec.newId("vid"),
    run_id: r.id,
    project_id: r.project_id,
    scene_id: r.scene_id,
    seq,
    path: SAMPLE_CLIP,
    poster_path: PICTURES[seq % PICTURES.length]!,
    strip_path: null,
    w: 1280,
    h: 720,
    duration_ms: 10_000,
    fps_num: 30,
    fps_den: 1,
    has_audio: false,
    codec: "h264",
    playable: true,
    bytes: 1_800_000,
    liked: false,
    liked_at: null,
    created_at: r.updated_at,
    marks: [],
    note_count: 0,
    ...more,
  };
}

const byFrame = (a: Row, b: Row) => a.in_frame - b.in_frame || (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0);

export class Videos {
  private readonly seeded = new WeakSet<VideoFilm>();
  private readonly intents = new Map<string, string[]>();
  private readonly seqs = new Map<string, number>();

  constructor(private readonly host: VideoHost) {}

  private film(id: unknown): VideoFilm {
    const w = this.host.of(id);
    if (!this.seeded.has(w)) (this.seeded.add(w), this.seed(w));
    return w;
  }

  private nextSeq(sceneId: string | null): number {
    const key = sceneId ?? "";
    const n = (this.seqs.get(key) ?? 0) + 1;
    this.seqs.set(key, n);
    return n;
  }

  /** The sample films' first scene: one batch of two clips (one liked, with a mark and a thread) and a failed clip before it. */
  private seed(w: VideoFilm): void {
    if (!w.videoDraft.settings.video || (w.videoDraft.settings.video as Row).duration === undefined) w.videoDraft = { revision: 0, settings: defaultDraft() };
    const scene = w.scenes.find((s) => s.kind === "scene");
    if (!scene || w.film.account === null) return;
    const s = (prompt: string): rec.GenSettings => ({ ...defaultDraft(), prompt, video: { start: null, end: null, duration: 10, sound: false } });
    const at = (min: number) => rec.stamp(new Date(Date.parse(w.film.created_at.replace(" ", "T") + "Z") + min * 60_000));
    const failed = rec.run(w.film.id, scene.id, s("The lighthouse beam sweeps the fog"), "failed", { created_at: at(10), updated_at: at(10), error: "The model refused this prompt", batch_id: rec.newId("bat") });
    this.host.runs().push(failed);
    const batch = rec.newId("bat");
    for (let i = 0; i < 2; i++) {
      const r = rec.run(w.film.id, scene.id, s("Boats come home at dusk, slow push in"), "done", { created_at: at(20), updated_at: at(21 + i), batch_id: batch, est_cost_usd: 1.57 });
      this.host.runs().push(r);
      const v = video(r, this.nextSeq(scene.id));
      w.videos.push(v);
      if (i === 0) {
        v.liked = true;
        v.liked_at = r.updated_at;
        const m = { id: rec.newId("mark"), video_id: v.id, in_frame: 30, out_frame: 120, author: USER.name, author_id: USER.id, created_at: r.updated_at };
        v.marks.push(m);
        const first = rec.videoNote({ video_id: v.id, mark_id: m.id, frame: 45, text: "The gull here is perfect, keep this.", author: "Ben Ortiz", author_id: "usr_ben", mine: false });
        w.videoNotes.push(first, rec.videoNote({ video_id: v.id, mark_id: m.id, frame: 45, parent_id: first.id, text: "Agreed, I'll cut from here." }));
      }
    }
  }

  private mayEdit(w: VideoFilm): void {
    if (w.film.role === "viewer") refuse("You can view this film");
  }

  private videoOf(w: VideoFilm, id: unknown): Row {
    const v = w.videos.find((x) => x.id === id && !x.hidden);
    const run = v && this.host.runs().find((r) => r.id === v.run_id);
    if (!v || !run || run.hidden) return refuse("That video was deleted");
    return v;
  }

  private markOf(w: VideoFilm, id: unknown): [Row, Row] {
    for (const v of w.videos) {
      const m = v.marks.find((x: Row) => x.id === id);
      if (m) return [v, m];
    }
    return refuse("That mark is gone");
  }

  private noteOf(w: VideoFilm, id: unknown): Row {
    return w.videoNotes.find((n) => n.id === id && !n.deleted && w.videos.some((v) => v.id === n.video_id)) ?? refuse("That note is gone");
  }

  private liveNotes(w: VideoFilm, v: Row): Row[] {
    return w.videoNotes
      .filter((n) => n.video_id === v.id && !n.deleted)
      .sort((a, b) => a.frame - b.frame || (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
  }

  /** The video as get_video answers it. */
  private out(w: VideoFilm, v: Row): Row {
    v.marks.sort(byFrame);
    v.note_count = w.videoNotes.filter((n) => n.video_id === v.id && !n.deleted && !n.parent_id).length;
    return strip({ ...v, marks: v.marks.map((m: Row) => ({ ...m })) });
  }

  private changed(w: VideoFilm, videoId: string): void {
    this.host.emit("video_changed", { project_id: w.film.id, video_id: videoId });
  }

  /** Places a range on a new mark or on `trimmed`, joining the marks it overlaps or touches, and likes the video. */
  private place(w: VideoFilm, v: Row, a: unknown, b: unknown, trimmed: Row | null): Row {
    let lo = clamp(v, Math.min(Number(a), Number(b)));
    let hi = clamp(v, Math.max(Number(a), Number(b)));
    const joined = v.marks.filter((m: Row) => m !== trimmed && m.in_frame <= hi + 1 && m.out_frame >= lo - 1);
    for (const m of joined) (lo = Math.min(lo, m.in_frame)), (hi = Math.max(hi, m.out_frame));
    const now = rec.stamp();
    let placed = trimmed;
    if (placed) Object.assign(placed, { in_frame: lo, out_frame: hi });
    else {
      placed = { id: rec.newId("mark"), video_id: v.id, in_frame: lo, out_frame: hi, author: USER.name, author_id: USER.id, created_at: now };
      v.marks.push(placed);
    }
    for (const m of joined) {
      for (const n of w.videoNotes) if (n.mark_id === m.id && !n.deleted) Object.assign(n, { mark_id: placed.id, updated_at: now });
    }
    v.marks = v.marks.filter((m: Row) => !joined.includes(m));
    v.liked = true;
    v.liked_at ??= now;
    this.changed(w, v.id);
    return this.out(w, v);
  }

  private removeMark(w: VideoFilm, v: Row, m: Row): void {
    const now = rec.stamp();
    for (const n of w.videoNotes) if (n.mark_id === m.id && !n.deleted) Object.assign(n, { mark_id: null, frame: m.in_frame, updated_at: now });
    v.marks = v.marks.filter((x: Row) => x !== m);
  }

  private words(text: unknown): string {
    const t = String(text ?? "").trim();
    if (!t) refuse("The note is empty");
    return t;
  }

  /** The note rules: your own notes always; viewers never; others by role. */
  private mayTouch(w: VideoFilm, n: Row, what: "edit" | "done" | "delete"): void {
    if (n.mine) return;
    const role = w.film.role ?? null;
    if (role === "viewer") refuse("You can view this film");
    if (what === "edit") refuse(`Only ${n.author} can change this note`);
    if (what === "delete" && role !== null && role !== "owner" && role !== "admin") refuse(`Only ${n.author} or someone with full access can delete this note`);
  }

  /** A video run moved on: announced as a video run, and a finished one gets its clip. */
  finished(r: Row): void {
    const w = this.film(r.project_id);
    if (r.status === "done" && !w.videos.some((v) => v.run_id === r.id)) {
      const v = video(r, this.nextSeq(r.scene_id));
      v.has_audio = Boolean(r.settings?.video?.sound);
      w.videos.push(v);
      this.changed(w, v.id);
    }
    this.host.emit("video_run_changed", { project_id: r.project_id, run_id: r.id });
  }

  readonly answers: Record<string, (a: Args) => unknown> = {
    scene_videos: (a) => {
      const w = this.film(a.projectId);
      const s = w.scene(a.sceneId);
      const kids = w.scenes.filter((x) => x.parent_id === s.id && x.kind === "variant" && !x.deleted).map((x) => x.id);
      const runs = this.host.runs().filter((r) => r.project_id === w.film.id && r.settings?.video && !r.hidden && (r.scene_id === s.id || kids.includes(r.scene_id)));
      const replaced = new Set(runs.map((r) => r.retry_of).filter(Boolean));
      const first = new Map<string, string>();
      for (const r of runs) {
        const b = r.batch_id ?? r.id;
        if (!first.has(b) || r.created_at < first.get(b)!) first.set(b, r.created_at);
      }
      const desc = (x: string, y: string) => (x < y ? 1 : x > y ? -1 : 0);
      return runs
        .filter((r) => !replaced.has(r.id))
        .map((r) => ({ run: r, video: w.videos.find((v) => v.run_id === r.id && !v.hidden) ?? null }))
        .filter((vr) => !a.likedOnly || vr.video?.liked)
        .sort((x, y) => {
          const bx = x.run.batch_id ?? x.run.id;
          const by = y.run.batch_id ?? y.run.id;
          return desc(first.get(bx)!, first.get(by)!) || desc(bx, by) || desc(x.run.created_at, y.run.created_at) || desc(x.run.id, y.run.id);
        })
        .map((vr) => ({ run: strip({ ...vr.run, images: [] }), video: vr.video ? this.out(w, vr.video) : null }));
    },
    video_counts: (a) => {
      const w = this.film(a.projectId);
      const counts: Record<string, number> = {};
      for (const v of w.videos) {
        const run = this.host.runs().find((r) => r.id === v.run_id);
        if (!v.hidden && run && !run.hidden && v.scene_id) counts[v.scene_id] = (counts[v.scene_id] ?? 0) + 1;
      }
      return counts;
    },
    get_video: (a) => {
      const w = this.film(a.projectId);
      return this.out(w, this.videoOf(w, a.videoId));
    },

    // ---- the draft
    get_video_draft: (a) => structuredClone(this.film(a.projectId).videoDraft),
    set_video_draft: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const s = a.settings as rec.GenSettings;
      if (!s?.video) refuse("That's not a video draft");
      w.videoDraft = { revision: w.videoDraft.revision + 1, settings: structuredClone(s) };
      return structuredClone(w.videoDraft);
    },
    make_video_start: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const img = this.host.image(w.film.id, a.imageId);
      const scene = w.scenes.find((s) => s.id === img.scene_id && !s.deleted);
      if (!scene || scene.kind !== "scene") refuse("This image has no scene to make a video in");
      const s = structuredClone(w.videoDraft.settings);
      const known = VIDEO_MODELS.find((m) => m.id === s.model_id);
      if (!known || !Object.values(known.video?.modes ?? {}).some((m) => m?.start)) {
        const taker = VIDEO_MODELS.find((m) => Object.values(m.video?.modes ?? {}).some((x) => x?.start));
        if (taker) s.model_id = taker.id;
      }
      s.video ??= { start: null, end: null, duration: 5, sound: false };
      const start = ref("img:" + img.id);
      const old = s.video.start as Row | null;
      const replaced = old && old.source !== start.source ? old : null;
      s.video = { ...s.video, start };
      w.videoDraft = { revision: w.videoDraft.revision + 1, settings: s };
      this.host.emit("generator_changed", { project_id: w.film.id });
      return { home_id: scene!.id, draft: structuredClone(w.videoDraft), replaced };
    },
    generate_videos: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      if (typeof a.intentId === "string" && this.intents.has(a.intentId)) return this.intents.get(a.intentId);
      const scene = w.scene(a.sceneId);
      const revision = w.videoDraft.revision;
      const s = structuredClone(w.videoDraft.settings);
      if (!s.video) refuse("That's not a video");
      const m = VIDEO_MODELS.find((x) => x.id === s.model_id) ?? refuse("unknown model " + s.model_id);
      const wrong = validate(m, s as unknown as VideoSettings);
      if (wrong) refuse(wrong);
      const batch = rec.newId("bat");
      const ids: string[] = [];
      for (let i = 0; i < Math.max(1, s.count); i++) {
        const r = rec.run(w.film.id, scene.id, { ...s, count: 1 }, "queued", { batch_id: batch, est_cost_usd: null });
        this.host.runs().push(r);
        ids.push(r.id);
        this.host.emit("video_run_changed", { project_id: w.film.id, run_id: r.id });
      }
      if (typeof a.intentId === "string") this.intents.set(a.intentId, ids);
      if (w.videoDraft.revision === revision) {
        w.videoDraft = { revision: revision + 1, settings: { ...s, references: [], video: { ...s.video, start: null, end: null } } };
        this.host.emit("generator_edited", { project_id: w.film.id });
      }
      return ids;
    },

    // ---- marks and likes
    set_video_liked: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const v = this.videoOf(w, a.videoId);
      if (a.liked) {
        v.liked = true;
        v.liked_at ??= rec.stamp();
      } else {
        for (const m of [...v.marks]) this.removeMark(w, v, m);
        v.liked = false;
        v.liked_at = null;
      }
      this.changed(w, v.id);
      return this.out(w, v);
    },
    mark_set: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      return this.place(w, this.videoOf(w, a.videoId), a.a, a.b, null);
    },
    mark_trim: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const [v, m] = this.markOf(w, a.markId);
      return this.place(w, v, a.a, a.b, m);
    },
    mark_whole: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const v = this.videoOf(w, a.videoId);
      return this.place(w, v, 0, frames(v) - 1, null);
    },
    mark_remove: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const [v, m] = this.markOf(w, a.markId);
      this.removeMark(w, v, m);
      this.changed(w, v.id);
      return this.out(w, v);
    },

    // ---- notes
    video_notes: (a) => {
      const w = this.film(a.projectId);
      return this.liveNotes(w, this.videoOf(w, a.videoId)).map(strip);
    },
    video_note_add: (a) => {
      const w = this.film(a.projectId);
      const text = this.words(a.text);
      const v = this.videoOf(w, a.videoId);
      let mark: string | null = null;
      let frame = clamp(v, a.frame);
      if (a.parentId) {
        const p = w.videoNotes.find((n) => n.id === a.parentId && n.video_id === v.id && !n.deleted) ?? refuse("That note is gone");
        mark = p.mark_id;
        frame = p.frame;
      } else if (a.markId) {
        const [mv] = this.markOf(w, a.markId);
        if (mv.id !== v.id) refuse("That mark is on another video");
        mark = a.markId;
      }
      const n = rec.videoNote({ video_id: v.id, mark_id: mark, frame, parent_id: a.parentId ?? null, text });
      w.videoNotes.push(n);
      this.changed(w, v.id);
      return strip(n);
    },
    video_note_edit: (a) => {
      const w = this.film(a.projectId);
      const text = this.words(a.text);
      const n = this.noteOf(w, a.noteId);
      this.mayTouch(w, n, "edit");
      Object.assign(n, { text, updated_at: rec.stamp() });
      this.changed(w, n.video_id);
      return strip(n);
    },
    video_note_done: (a) => {
      const w = this.film(a.projectId);
      const n = this.noteOf(w, a.noteId);
      this.mayTouch(w, n, "done");
      Object.assign(n, { done_at: a.done ? rec.stamp() : null, updated_at: rec.stamp() });
      this.changed(w, n.video_id);
      return strip(n);
    },
    video_note_delete: (a) => {
      const w = this.film(a.projectId);
      const n = this.noteOf(w, a.noteId);
      this.mayTouch(w, n, "delete");
      for (const x of w.videoNotes) if (x === n || (x.parent_id === n.id && !x.deleted)) x.deleted = rec.stamp();
      this.changed(w, String(a.videoId));
      return null;
    },

    // ---- undo
    video_snapshot: (a) => {
      const w = this.film(a.projectId);
      const v = this.out(w, this.videoOf(w, a.videoId));
      return { video_id: v.id, liked: v.liked, marks: v.marks, notes: this.liveNotes(w, v).map(strip) };
    },
    video_restore: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const snap = a.snapshot as Row;
      if (!snap || !Array.isArray(snap.marks) || !Array.isArray(snap.notes) || typeof snap.liked !== "boolean") refuse("snapshot: expected an object");
      const v = this.videoOf(w, snap.video_id);
      if ([...snap.marks, ...snap.notes].some((x: Row) => x.video_id !== v.id)) refuse("That undo belongs to another video");
      const now = rec.stamp();
      v.marks = (snap.marks as Row[]).map((m) => ({ id: m.id, video_id: m.video_id, in_frame: m.in_frame, out_frame: m.out_frame, author: m.author, author_id: m.author_id ?? null, created_at: m.created_at }));
      for (const n of w.videoNotes) if (n.video_id === v.id && !n.deleted) n.deleted = now;
      const ordered = [...(snap.notes as Row[]).filter((n) => !n.parent_id), ...(snap.notes as Row[]).filter((n) => n.parent_id)];
      for (const n of ordered) {
        const have = w.videoNotes.find((x) => x.id === n.id);
        if (have) {
          Object.assign(have, { mark_id: n.mark_id, frame: n.frame, text: n.text, done_at: n.done_at, updated_at: now });
          delete have.deleted;
        } else w.videoNotes.push({ ...strip(n), updated_at: now });
      }
      if (snap.liked) v.liked_at = v.liked ? v.liked_at : now;
      else v.liked_at = null;
      v.liked = snap.liked;
      this.changed(w, v.id);
      return this.out(w, v);
    },

    // ---- frames and files
    save_frame: (a) => {
      const w = this.film(a.projectId);
      this.mayEdit(w);
      const v = this.videoOf(w, a.videoId);
      if (!v.playable) refuse("Can't read this video");
      const frame = clamp(v, a.frame);
      const old = this.host.runs().find((r) => r.project_id === w.film.id && r.frame_of_video_id === v.id && r.frame_index === frame && !r.hidden);
      if (old && old.images.length) {
        for (const i of old.images) delete i.hidden;
        this.host.emit("run_changed", { project_id: w.film.id, run_id: old.id });
        return { run_id: old.id, image_id: old.images[0].id, existed: true, scene_id: old.images[0].scene_id ?? null };
      }
      if (old) old.hidden = rec.stamp();
      const run = this.host.runs().find((r) => r.id === v.run_id);
      const scene = w.scenes.find((s) => s.id === v.scene_id && !s.deleted)?.id ?? null;
      const r = this.host.made(w, scene, run?.prompt ?? "", [PICTURES[frame % PICTURES.length]!]);
      Object.assign(r, { source: "added", model_id: "added", frame_of_video_id: v.id, frame_index: frame, frame_ms: Math.floor(((frame + 0.5) * v.fps_den * 1000) / v.fps_num) });
      this.host.recount(w.film.id);
      this.host.emit("run_changed", { project_id: w.film.id, run_id: r.id });
      return { run_id: r.id, image_id: r.images[0].id, existed: false, scene_id: r.images[0].scene_id ?? null };
    },
    export_video: (a) => {
      const w = this.film(a.projectId);
      this.videoOf(w, a.videoId);
      if (typeof a.dest !== "string" || !a.dest.includes("/")) refuse("Something went wrong. Try again.");
      return null;
    },
  };
}
