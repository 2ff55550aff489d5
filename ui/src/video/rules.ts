// The video model rules: which inputs a video model takes in which mode, what a clip costs,
// what stops a generation (first failure wins), and how settings follow a model change. Pure,
// so the tables test them over the catalogue's video rows.

import type { GenSettings, ModelRow, Ref } from "../generate/settings";
import { renumberTokens } from "../generate/tokens";

export type ModeName = "t2v" | "i2v" | "r2v";
export type Audio = "none" | "always" | { flag: string };

export interface VideoMode {
  endpoint?: string;
  start?: string;
  end?: string;
  references?: string;
  start_required?: boolean;
  frames_count_as_references?: boolean;
  aspect?: string;
  aspects?: string[];
  audio?: Audio;
}

export interface VideoCaps {
  modes: Partial<Record<ModeName, VideoMode>>;
  durations: number[];
  default_duration: number;
  max_duration_by_resolution?: Record<string, number> | null;
}

export interface SecondPrice {
  base?: number;
  sound?: number;
  refs?: number;
  refs_sound?: number;
}

export interface VideoModel extends Omit<ModelRow, "price"> {
  price: (ModelRow["price"] & { per_second?: Record<string, SecondPrice> | null }) | null;
  video?: VideoCaps | null;
}

export interface VideoPart {
  start: Ref | null;
  end: Ref | null;
  duration: number;
  sound: boolean;
}

export type VideoSettings = Omit<GenSettings, "video"> & { video: VideoPart };

/** Pictures a model change put aside, to come back on a model that takes them. */
export interface SetAside {
  start: Ref | null;
  end: Ref | null;
  references: Ref[];
}
export const NOTHING_ASIDE: SetAside = { start: null, end: null, references: [] };

const MODES: ModeName[] = ["t2v", "i2v", "r2v"];
const modesOf = (m: VideoModel) => MODES.map((n) => m.video?.modes[n]).filter((x): x is VideoMode => !!x);
const frames = (s: VideoSettings) => (s.video.start ? 1 : 0) + (s.video.end ? 1 : 0);

/** The mode a model makes these settings in, or null when none fits. */
export function modeOf(m: VideoModel, s: VideoSettings): ModeName | null {
  const modes = m.video?.modes ?? {};
  if (s.references.length > 0) {
    if (modes.r2v) return "r2v";
    return modes.i2v?.references ? "i2v" : null;
  }
  if (s.video.start || s.video.end) {
    if (modes.i2v) return "i2v";
    return modes.r2v && (modes.r2v.start || modes.r2v.end) ? "r2v" : null;
  }
  return modes.t2v ? "t2v" : null;
}

export const takesStart = (m: VideoModel) => modesOf(m).some((x) => !!x.start);
export const takesEnd = (m: VideoModel) => modesOf(m).some((x) => !!x.end);
export const takesReferences = (m: VideoModel) => modesOf(m).some((x) => !!x.references);
/** The mode that takes references, and whether Start and End count toward its maximum there. */
const referenceMode = (m: VideoModel) => m.video?.modes.r2v ?? (m.video?.modes.i2v?.references ? m.video.modes.i2v : undefined);
const framesCount = (m: VideoModel) => !!referenceMode(m)?.frames_count_as_references;
/** Frames and references only in different modes. */
const apart = (m: VideoModel) => (takesStart(m) || takesEnd(m)) && takesReferences(m) && !modesOf(m).some((x) => x.references && (x.start || x.end));

/** The model menu's line. */
export function summary(m: VideoModel): string {
  const parts = [m.max_references + (m.max_references === 1 ? " ref" : " refs")];
  if (takesStart(m)) parts.push(takesEnd(m) ? "Start/End" : "Start");
  const d = m.video?.durations ?? [];
  if (d.length) parts.push(`${d[0]}–${d[d.length - 1]}s`);
  if (modesOf(m).some((x) => x.audio !== undefined && x.audio !== "none")) parts.push("sound");
  return parts.join(" · ");
}

/** Whether sound is on for these settings: the mode decides when it always or never makes it. */
export function soundOn(m: VideoModel, s: VideoSettings): boolean {
  const mode = modeOf(m, s);
  const audio = mode ? m.video?.modes[mode]?.audio : undefined;
  if (audio === "always") return true;
  if (audio === "none") return false;
  return s.video.sound;
}

/** The clip's price in dollars to 4 decimals, or null when unknown or not above 0. */
export function price(m: VideoModel, s: VideoSettings): number | null {
  const res = s.resolution ?? m.default_resolution;
  const row = res ? m.price?.per_second?.[res] : undefined;
  if (!row) return null;
  const mode = modeOf(m, s);
  const refs = s.references.length > 0 && !!(mode && m.video?.modes[mode]?.references);
  const sound = soundOn(m, s);
  const per = refs && sound ? (row.refs_sound ?? row.refs ?? row.sound ?? row.base) : refs ? (row.refs ?? row.base) : sound ? (row.sound ?? row.base) : row.base;
  if (typeof per !== "number") return null;
  const total = Math.round(per * s.video.duration * s.count * 10_000) / 10_000;
  return total > 0 ? total : null;
}

/** The first reason the settings cannot be generated on the model, or null. */
export function validate(m: VideoModel, s: VideoSettings): string | null {
  const L = m.label;
  const v = m.video;
  if (!v) return L + " has no video rules";
  const length = [...s.prompt].length;
  if (m.prompt_max_chars && length > m.prompt_max_chars) return `${L} reads up to ${m.prompt_max_chars} characters; this prompt has ${length}`;
  if (s.count < 1 || s.count > m.max_count) return `${L} makes 1-${m.max_count} videos at a time`;
  if (s.resolution !== null && !m.resolutions.includes(s.resolution)) return `${L} doesn't offer ${s.resolution}; it offers ${m.resolutions.join(", ")}`;
  const d = v.durations;
  if (d.length && !d.includes(s.video.duration)) return `${L} makes videos ${d[0]}-${d[d.length - 1]} seconds long`;
  const res = s.resolution ?? m.default_resolution;
  const limit = res ? v.max_duration_by_resolution?.[res] : undefined;
  if (limit !== undefined && s.video.duration > limit) return `${L} makes ${res} videos up to ${limit} seconds long`;
  if (s.references.length > m.max_references) return `${L} takes at most ${m.max_references} references; this has ${s.references.length}`;
  const name = modeOf(m, s);
  if (!name) {
    if (s.references.length > 0) return L + " takes no references";
    if (frames(s) > 0) return L + " takes no Start or End";
    return "Add a Start or a reference";
  }
  const mode = v.modes[name]!;
  if (s.video.start && !mode.start) return L + (takesStart(m) ? " takes a Start or references, not both" : " takes no Start");
  if (s.video.end && !mode.end) return L + (takesEnd(m) ? " takes an End or references, not both" : " takes no End");
  if (mode.start_required && !s.video.start) {
    if (s.video.end) return "Add a Start to use an End";
    if (s.references.length > 0) return "Add a Start to use references";
    return "Add a Start";
  }
  const pictures = s.references.length + frames(s);
  if (mode.frames_count_as_references && pictures > m.max_references) {
    return `${L} takes at most ${m.max_references} pictures, Start and End included; this has ${pictures}`;
  }
  if (!s.video.start && mode.aspects && !mode.aspects.includes(s.aspect)) {
    return `${L} doesn't offer ${s.aspect}; it offers ${mode.aspects.filter((a) => a !== "auto" && a !== "adaptive").join(", ")}`;
  }
  return null;
}

export type VideoField = "resolution" | "duration" | "count" | "aspect";

/** The settings made valid for the model, and which controls changed. */
export function normalise(s: VideoSettings, m: VideoModel): { settings: VideoSettings; changed: VideoField[] } {
  const changed: VideoField[] = [];
  const out: VideoSettings = { ...s, video: { ...s.video } };
  if (out.resolution !== null && !m.resolutions.includes(out.resolution)) (out.resolution = null), changed.push("resolution");
  const d = m.video?.durations ?? [];
  let duration = out.video.duration;
  if (d.length && !d.includes(duration)) {
    const below = d.filter((x) => x <= duration);
    duration = below.length ? Math.max(...below) : d.includes(m.video!.default_duration) ? m.video!.default_duration : d[0]!;
  }
  const res = out.resolution ?? m.default_resolution;
  const limit = res ? m.video?.max_duration_by_resolution?.[res] : undefined;
  if (limit !== undefined && duration > limit) {
    const fits = d.filter((x) => x <= limit);
    duration = fits.length ? Math.max(...fits) : limit;
  }
  if (duration !== out.video.duration) (out.video.duration = duration), changed.push("duration");
  if (out.count > m.max_count) (out.count = m.max_count), changed.push("count");
  if (m.aspects.length && !m.aspects.includes(out.aspect)) {
    out.aspect = m.aspects.includes("16:9") ? "16:9" : m.aspects[0]!;
    changed.push("aspect");
  }
  return { settings: out, changed };
}

export interface Placed {
  settings: VideoSettings;
  aside: SetAside;
  /** What this change puts aside, and why. */
  out: SetAside;
  reasons: string[];
  /** What it brings back from the store. */
  back: SetAside;
}

/**
 * Moves what the model cannot take into the set-aside store and brings back what it can take
 * (Start, End, then references up to what fits), unless it takes frames and references only apart.
 */
export function place(s: VideoSettings, m: VideoModel, aside: SetAside = NOTHING_ASIDE): Placed {
  const L = m.label;
  let { start, end } = s.video;
  let refs = [...s.references];
  const out: SetAside = { start: null, end: null, references: [] };
  const reasons: string[] = [];
  if (start && !takesStart(m)) (out.start = start), (start = null), reasons.push(L + " takes no Start");
  if (end && !takesEnd(m)) (out.end = end), (end = null), reasons.push(L + " takes no End");
  const counted = framesCount(m) ? (start ? 1 : 0) + (end ? 1 : 0) : 0;
  if (!takesReferences(m)) {
    if (refs.length) (out.references = refs), (refs = []), reasons.push(L + " takes no references");
  } else {
    const room = Math.max(0, m.max_references - counted);
    if (refs.length > room) {
      out.references = refs.slice(room);
      refs = refs.slice(0, room);
      reasons.push(`${L} takes at most ${m.max_references} ${counted ? "pictures, Start and End included" : "references"}`);
    }
  }
  const back: SetAside = { start: null, end: null, references: [] };
  const keep: SetAside = { start: aside.start, end: aside.end, references: [...aside.references] };
  const split = apart(m);
  if (!start && keep.start && takesStart(m) && !(split && refs.length)) (start = back.start = keep.start), (keep.start = null);
  if (!end && keep.end && takesEnd(m) && !(split && refs.length)) (end = back.end = keep.end), (keep.end = null);
  if (takesReferences(m) && keep.references.length && !(split && (start || end))) {
    const room = Math.max(0, m.max_references - (framesCount(m) ? (start ? 1 : 0) + (end ? 1 : 0) : 0) - refs.length);
    back.references = keep.references.slice(0, room);
    keep.references = keep.references.slice(room);
    refs = [...refs, ...back.references];
  }
  const stored: SetAside = {
    start: out.start ?? keep.start,
    end: out.end ?? keep.end,
    references: [...out.references, ...keep.references],
  };
  return { settings: { ...s, references: refs, video: { ...s.video, start, end } }, aside: stored, out, reasons, back };
}

export const isEmpty = (a: SetAside) => !a.start && !a.end && a.references.length === 0;

/** "the Start frame, the End frame and 2 references". */
export function listed(a: SetAside): string {
  const parts: string[] = [];
  if (a.start) parts.push("the Start frame");
  if (a.end) parts.push("the End frame");
  if (a.references.length) parts.push(a.references.length + (a.references.length === 1 ? " reference" : " references"));
  return parts.length <= 1 ? (parts[0] ?? "") : parts.slice(0, -1).join(", ") + " and " + parts[parts.length - 1];
}

/** What the composer says before a model change ("Sets aside …"), or null. */
export function setsAside(s: VideoSettings, m: VideoModel): string | null {
  const p = place(s, m);
  return isEmpty(p.out) ? null : "Sets aside " + listed(p.out);
}

/** What the composer says after it ("Kept: … (reasons)"), or null. */
export function kept(p: Placed): string | null {
  return isEmpty(p.out) ? null : `Kept: ${listed(p.out)} (${p.reasons.map(spell).join("; ")})`;
}

/** The references with one moved from `from` to `to`, and the prompt's tokens following their pictures. */
export function moveReference(s: VideoSettings, from: number, to: number): VideoSettings {
  const refs = [...s.references];
  const [moved] = refs.splice(from, 1);
  if (!moved) return s;
  refs.splice(Math.max(0, Math.min(to, refs.length)), 0, moved);
  const ids = (list: Ref[]) => list.map((r) => r.id ?? r.source);
  return { ...s, references: refs, prompt: renumberTokens(s.prompt, ids(s.references), ids(refs)) };
}

/** "Start" and "End" spelled out as the composer shows them. */
export function spell(text: string): string {
  return text.replace(/\bStart\b(?! frame)/g, "Start frame").replace(/\bEnd\b(?! frame)/g, "End frame");
}

/** How long a run has been making, from its start ("2026-05-01 10:00:00" as this computer writes it, or
 * with a zone as the server does) to `now`; nothing when the start doesn't read. */
export function since(at: string, now: number): string {
  const iso = at.includes("T") ? at : at.replace(" ", "T");
  const t = Date.parse(/(Z|[+-]\d\d:?\d\d)$/i.test(iso) ? iso : iso + "Z");
  if (!Number.isFinite(t)) return "";
  const s = Math.max(0, Math.floor((now - t) / 1000));
  return s < 60 ? s + "s" : Math.floor(s / 60) + "m " + (s % 60) + "s";
}
