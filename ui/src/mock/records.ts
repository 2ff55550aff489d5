// The core's records as the mock builds them: every key the page receives, in the core's order.

import { PICTURE_SIZE } from "./data";

export type Row = Record<string, any>;

export type Args = Record<string, any>;
/** A command's answer over its arguments. */
export type Answer = (args: Args) => unknown;

/** A refusal the core answers as its sentence. */
export class Refusal extends Error {}
export const refuse = (sentence: string): never => {
  throw new Refusal(sentence);
};

export function stamp(at = new Date()): string {
  return at.toISOString().replace("T", " ").slice(0, 19);
}

export function hex(n: number): string {
  return Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join("");
}

export const newId = (prefix: string) => `${prefix}_${hex(32)}`;

export interface GenSettings {
  prompt: string;
  model_id: string;
  aspect: string;
  count: number;
  references: Row[];
  resolution: string | null;
  video?: Row | null;
}

export function settings(prompt = "", more: Partial<GenSettings> = {}): GenSettings {
  return { prompt, model_id: "nano-banana-pro", aspect: "16:9", count: 2, references: [], resolution: "2K", ...more };
}

export function videoSettings(prompt = ""): GenSettings {
  return settings(prompt, {
    model_id: "kling-4",
    aspect: "16:9",
    count: 1,
    resolution: null,
    video: { start: null, end: null, duration: 5, sound: true },
  });
}

export function scene(project_id: string, code: string, title: string, kind = "scene", position = 0, parent_id: string | null = null): Row {
  const at = stamp();
  return {
    id: newId("scn"),
    project_id,
    code,
    title,
    kind,
    position,
    parent_id,
    locked_image_id: null,
    image_count: 0,
    created_at: at,
    updated_at: at,
    assignee: null,
  };
}

export function image(run_id: string, idx: number, path: string, scene_id: string | null, created_at: string): Row {
  return {
    id: newId("img"),
    run_id,
    idx,
    path,
    thumb_path: path,
    w: PICTURE_SIZE.w,
    h: PICTURE_SIZE.h,
    liked: false,
    liked_at: null,
    scene_id,
    created_at,
  };
}

export function run(project_id: string, scene_id: string | null, s: GenSettings, status: string, more: Row = {}): Row {
  const at = stamp();
  return {
    id: newId("run"),
    project_id,
    model_id: s.model_id,
    prompt: s.prompt,
    settings: s,
    status,
    fal_request_id: null,
    est_cost_usd: 0.24,
    auto_started: false,
    status_note: null,
    error: null,
    origin: "user",
    retry_of: null,
    scene_id,
    source: "generated",
    added_from: null,
    created_at: at,
    updated_at: at,
    images: [],
    lost: false,
    batch_id: null,
    frame_of_video_id: null,
    frame_ms: null,
    ...more,
  };
}

export function video(r: Row, path: string): Row {
  return {
    id: newId("vid"),
    run_id: r.id,
    project_id: r.project_id,
    scene_id: r.scene_id,
    seq: 0,
    path,
    poster_path: path,
    strip_path: null,
    w: 1280,
    h: 720,
    duration_ms: 8000,
    fps_num: 24,
    fps_den: 1,
    has_audio: true,
    codec: "h264",
    playable: true,
    bytes: 4_200_000,
    liked: false,
    liked_at: null,
    created_at: stamp(),
    marks: [],
    note_count: 0,
  };
}

/** The signature of a note the sample person writes now. */
function yours(): Row {
  const at = stamp();
  return { author: "Ada Park", author_id: "usr_ada", mine: true, photo_url: null, done_at: null, created_at: at, updated_at: at };
}

export function canvasNote(fields: Row): Row {
  return {
    id: newId("note"),
    canvas_id: null,
    node_id: null,
    image_id: null,
    x: 0,
    y: 0,
    text: "",
    ...yours(),
    parent_id: null,
    replies: [],
    unread: false,
    ...fields,
  };
}

export function videoNote(fields: Row): Row {
  return {
    id: newId("vnote"),
    video_id: "",
    mark_id: null,
    frame: 0,
    parent_id: null,
    text: "",
    ...yours(),
    ...fields,
  };
}

export function projectFile(project_id: string, name: string, path: string, in_project: boolean): Row {
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  const kind = ext === "pdf" ? "pdf" : ext === "docx" ? "docx" : ext === "fdx" ? "fdx" : ext === "fountain" ? "fountain" : ["xlsx", "csv", "ods"].includes(ext) ? "sheet" : ["png", "jpg", "jpeg", "webp"].includes(ext) ? "image" : "text";
  return {
    id: newId("file"),
    project_id,
    name,
    kind,
    path,
    thumb_path: null,
    pages: kind === "pdf" ? 12 : null,
    bytes: 48_213,
    has_text: kind !== "image",
    in_project,
    upload_id: null,
    created_at: stamp(),
  };
}

export function chat(project_id: string, kind: string, title = "", branched_from: string | null = null): Row {
  const at = stamp();
  return { id: newId("conv"), project_id, kind, title, branched_from, created_at: at, updated_at: at };
}

export function message(role: string, text: string): Row {
  return { id: newId("msg"), role, body: [{ type: "text", text }], created_at: stamp() };
}

export function upload(path: string): Row {
  return { id: newId("upl"), path, thumb_path: path, w: PICTURE_SIZE.w, h: PICTURE_SIZE.h };
}

/** A content hash for text the mock keeps (not the core's BLAKE3: only equality matters here). */
export function textHash(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
  return h.toString(16).padStart(8, "0").repeat(8);
}
