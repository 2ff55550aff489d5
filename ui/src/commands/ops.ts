import { COMMANDS } from "./contract";
import { call, callBytes } from "./queue";
import type { OpName } from "./names";

type Op = (...params: any[]) => Promise<any>;

/** One page of a scene's runs: cursors are {created_at, id} of a run. */
export interface RunCursor {
  created_at: string;
  id: string;
}
export interface RunPage {
  before?: RunCursor | null;
  since?: RunCursor | null;
  limit?: number | null;
}

export interface OutgoingMessage {
  text: string;
  uploads?: unknown[];
  batchRun?: unknown;
  focusImage?: unknown;
  images?: unknown[];
  files?: unknown[];
  screen?: unknown;
  videos?: unknown[];
}

export interface OutgoingVideoNote {
  markId?: string | null;
  frame?: number | null;
  parentId?: string | null;
  text: string;
}

const nul = (v: unknown) => (v === undefined ? null : v);

// Operations whose argument object is not a plain copy of their parameters.
const SPECIAL: Record<string, Op> = {
  sceneRunsPage: (projectId: string, sceneId: string, likedOnly: boolean, page: RunPage = {}) =>
    call("scene_runs_page", {
      projectId,
      sceneId,
      likedOnly,
      before: nul(page.before),
      since: nul(page.since),
      limit: nul(page.limit),
    }),
  editReferences: (projectId: string, op: unknown, fromPanel = false) =>
    call("edit_references", { projectId, op, fromPanel }),
  generate: (projectId: string, sceneId: string, intentId: string, acceptPrice: number | null = null) =>
    call("generate", { projectId, sceneId, intentId, acceptPrice }),
  generateWith: (
    projectId: string,
    settings: unknown,
    sceneId: string | null,
    intentId: string,
    acceptPrice: number | null = null,
  ) => call("generate_with", { projectId, settings, sceneId, intentId, acceptPrice }),
  retryRun: (runId: string, intentId: string, acceptPrice: number | null = null) =>
    call("retry_run", { runId, intentId, acceptPrice }),
  generateVideos: (projectId: string, sceneId: string, intentId: string, acceptPrice: number | null = null) =>
    call("generate_videos", { projectId, sceneId, intentId, acceptPrice }),
  canvasApply: (projectId: string, canvasId: string, ops: unknown[], opId: string | null = null, base: number | null = null) =>
    call("canvas_apply", { projectId, canvasId, ops, opId, base }),
  sendMessage: (chatId: string, m: OutgoingMessage) =>
    call("send_message", {
      chatId,
      text: m.text,
      uploads: m.uploads ?? [],
      batchRun: nul(m.batchRun),
      focusImage: nul(m.focusImage),
      images: m.images ?? [],
      files: m.files ?? [],
      screen: nul(m.screen),
      videos: m.videos ?? [],
    }),
  videoNoteAdd: (projectId: string, videoId: string, note: OutgoingVideoNote) =>
    call("video_note_add", {
      projectId,
      videoId,
      markId: nul(note.markId),
      frame: nul(note.frame),
      parentId: nul(note.parentId),
      text: note.text,
    }),
  addImageBytes: (projectId: string, sceneId: string | null, bytes: Uint8Array, name: string, from: string) =>
    callBytes(
      "add_image_bytes",
      bytes,
      { "x-project": projectId, "x-scene": sceneId ?? "", "x-from": from, "x-name": encodeURIComponent(name) },
      { projectId, sceneId, bytes, name, from },
    ),
  addUploadBytes: (projectId: string, bytes: Uint8Array, purpose: string) =>
    callBytes("add_upload_bytes", bytes, { "x-project": projectId, "x-purpose": purpose }, { projectId, purpose, bytes }),
  addFileBytes: (projectId: string, name: string, bytes: Uint8Array, inProject: boolean) =>
    callBytes(
      "add_file_bytes",
      bytes,
      { "x-project": projectId, "x-name": encodeURIComponent(name), "x-in-project": inProject ? "1" : "0" },
      { projectId, name, bytes, inProject },
    ),
};

function plain(name: string, keys: string[]): Op {
  return (...params: unknown[]) => {
    const args: Record<string, unknown> = {};
    keys.forEach((k, i) => (args[k] = nul(params[i])));
    return call(name, args);
  };
}

/** The page operations, in the table's order; each calls one command of the core. */
export const ops = Object.fromEntries(
  COMMANDS.map((c) => [c.op, SPECIAL[c.op] ?? plain(c.name, c.args ?? [])]),
) as Record<OpName, Op>;
