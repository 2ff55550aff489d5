// Pictures from the computer or the clipboard, as the film takes them.

import { ops, userSentence } from "../commands";
import { cache } from "../cache";
import { confirm, sayFailure } from "../shell/hud";
import type { Folder } from "./texts";

/** A picture by its file name. */
export const PICTURE_PATH = /\.(png|jpe?g|webp|heic|heif)$/i;
export const isPicture = (f: { name: string; type: string }) => f.type.startsWith("image/") || PICTURE_PATH.test(f.name);
export const PICTURE_PREFIX = "quorvella-image:";

/** Pictures sent as bytes, each failure told with the file's name. */
export async function addPictureFiles(film: string, scene: string | null, files: readonly File[], from: string): Promise<{ id: string }[]> {
  const added: { id: string }[] = [];
  for (const f of files) {
    try {
      added.push(...((await ops.addImageBytes(film, scene, new Uint8Array(await f.arrayBuffer()), f.name || "Pasted image", from)) as { id: string }[]));
    } catch (failure) {
      sayFailure(`${f.name || "Pasted image"}: ${userSentence(failure)}`);
    }
  }
  return added;
}


/** The canvas cards each unliked picture took with it, as the core answered them. */
export type TakenCards = Map<string, unknown[]>;

/**
 * Unlikes the pictures one by one; the core takes their cards off every canvas. What was taken
 * before a failure comes back with it, so the caller can still put it back.
 */
export async function unlikePictures(film: string, ids: readonly string[]): Promise<{ taken: TakenCards; failure?: unknown }> {
  const taken: TakenCards = new Map();
  try {
    for (const id of ids) taken.set(id, ((await ops.setLiked(film, id, false)) as { removed?: unknown[] }).removed ?? []);
  } catch (failure) {
    return { taken, failure };
  }
  return { taken };
}

/** Likes the pictures again and puts their cards back where they were, under their own ids. */
export async function putCardsBack(film: string, taken: TakenCards): Promise<void> {
  for (const [id, cards] of taken) await ops.restoreCards(film, id, cards);
}

export interface ImageUse {
  image_id: string;
  places: { canvas_id: string; scene_id: string | null; scene_code: string | null; label: string }[];
  notes: number;
  locked: string[];
}

/** Where the pictures are used; nothing known when the core can't say. */
export const imageUses = (film: string, ids: readonly string[]): Promise<ImageUse[]> => ops.imageUses(film, ids).catch(() => []);

export const listed = (xs: readonly string[]) => (xs.length <= 1 ? xs.join("") : xs.slice(0, -1).join(", ") + " and " + xs[xs.length - 1]);

/**
 * The places as a person reads them: the canvas of its scene by code and title (or the film's), and
 * the group or shot on it; the core's label alone names only the spot inside a canvas.
 */
export function placeNames(film: string, list: readonly ImageUse[]): string[] {
  const folders = cache.peek<Folder[]>(["scenes", film]) ?? [];
  const names = list.flatMap((u) =>
    u.places.map((p) => {
      const f = p.scene_id ? folders.find((x) => x.id === p.scene_id) : undefined;
      const scene = f ? `${f.code} ${f.title}`.trim() : p.scene_code;
      const canvas = p.scene_id ? "the canvas of " + (scene || "its scene") : "the film's canvas";
      return p.label === "Canvas" ? canvas : `${p.label} on ${canvas}`;
    }),
  );
  return [...new Set(names)];
}

/** Unliking takes the pictures' cards off every canvas: asked first when they have any. Answers whether to go on. */
export async function unlikeQuestion(film: string, ids: readonly string[]): Promise<boolean> {
  const places = placeNames(film, await imageUses(film, ids));
  return places.length === 0 || confirm({ title: "Unlike?", body: "It's in " + listed(places) + ".", action: "Unlike" });
}
