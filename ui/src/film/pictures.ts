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

