// A run of the generator and its pictures as the page lists them, and the words its status shows as.
import type { GenSettings } from "./settings";

export interface Picture {
  id: string;
  run_id: string;
  idx: number;
  path: string;
  thumb_path: string;
  w: number;
  h: number;
  liked: boolean;
  scene_id: string | null;
}

export interface Run {
  id: string;
  status: string;
  prompt: string;
  settings: GenSettings;
  images: Picture[];
  est_cost_usd: number | null;
  created_at: string;
  updated_at: string;
  batch_id: string | null;
  scene_id: string | null;
  source: string;
  status_note: string | null;
  error: string | null;
}

export const STATUS_WORDS: Record<string, string> = {
  submitting: "Starting",
  queued: "Waiting",
  running: "Making",
  collecting: "Finishing",
  collect_failed: "Didn't finish",
  failed: "Didn't work",
  unknown: "Not sure it worked",
  cancelled: "Cancelled",
};
/** A run still making its results, and one that ended without them (it can be retried). */
export const MAKING = new Set(["submitting", "queued", "running", "collecting"]);
export const FAILED = new Set(["failed", "unknown", "cancelled", "collect_failed"]);
