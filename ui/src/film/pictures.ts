// Pictures from the computer or the clipboard, as the film takes them.

import { ops, userSentence } from "../commands";
import { sayFailure } from "../shell/hud";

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
