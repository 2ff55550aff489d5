// What the film window reads of its film, and the changes it makes to the scenes.

import { ops, userSentence } from "../commands";
import { cache, useQuery } from "../cache";
import { chooseExportFolder } from "../files";
import { confirm, sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import { deleteBody, exportedSentence, isScene, reordered, type Folder } from "./texts";
import { pageUndo, sayUndoable } from "./undo";

export interface Access {
  development: boolean;
  owner: string | null;
  role?: string;
}

export interface Person {
  user_id?: string;
  email: string;
  name: string | null;
  photo_url: string | null;
}

const say = (text: string, kind: "info" | "error" = "info", action?: { label: string; run: () => void }) => useUi.getState().say(text, kind, action);

export const scenesKey = (film: string) => ["scenes", film] as const;

export const useFolders = (film: string) => useQuery<Folder[]>(scenesKey(film), () => ops.listScenes(film));
export const useAccess = (film: string) => useQuery<Access>(["access", film], () => ops.projectAccess(film));
export const useVideoCounts = (film: string) => useQuery<Record<string, number>>(["video_counts", film], () => ops.videoCounts(film));

/** Whether the person may change the film: everyone but a viewer. */
export const mayEdit = (access: Access | undefined) => access !== undefined && access.role !== "viewer";
/** Owners and full-access members may assign scenes. */
export const mayAssign = (access: Access | undefined) => access !== undefined && (access.role === undefined || ["owner", "admin"].includes(access.role));

const scenesOf = (film: string) => cache.peek<Folder[]>(scenesKey(film)) ?? [];

export async function newScene(film: string, text: { code: string; title: string }): Promise<void> {
  const made: Folder = await ops.createScene(film, text.code, text.title);
  cache.set<Folder[]>(scenesKey(film), (old) => [...(old ?? []).filter((f) => f.id !== made.id), made]);
  useUi.getState().openScene(made.id, true);
}

export async function newKind(film: string, name: string): Promise<void> {
  const made: Folder = await ops.createKind(film, name);
  cache.set<Folder[]>(scenesKey(film), (old) => [...(old ?? []).filter((f) => f.id !== made.id), made]);
  useUi.getState().openScene(made.id, true);
}

/** Makes an asset in a kind folder and opens it. */
export async function newAsset(film: string, kind: Folder, name: string): Promise<void> {
  const id: string = await ops.createAsset(film, kind.id, name);
  await relist(film);
  useUi.getState().openScene(id, true);
}

/** Renames a row: a scene's code and title together, a kind's or asset's code. */
export async function rename(film: string, f: Folder, code: string, title: string): Promise<void> {
  if (f.kind === "asset") await ops.renameAsset(film, f.id, code);
  else await ops.updateScene(film, f.id, code, isScene(f) ? title : f.title);
  cache.set<Folder[]>(scenesKey(film), (old) => (old ?? []).map((x) => (x.id === f.id ? { ...x, code, title: isScene(f) ? title : x.title } : x)));
}

/** Deletes a scene, asking first when it holds pictures or videos; Undo brings it and its tab back. */
export async function deleteFolder(film: string, f: Folder, videos: number): Promise<void> {
  const body = deleteBody(f.image_count, videos);
  if (body !== null && !(await confirm({ title: `Delete ${f.code}?`, body, action: "Delete", danger: true }))) return;
  const ui = useUi.getState();
  const hadTab = ui.tabs.some((t) => t.sceneId === f.id);
  try {
    await ops.deleteScene(film, f.id);
  } catch (failure) {
    return sayFailure(failure);
  }
  cache.set<Folder[]>(scenesKey(film), (old) => (old ?? []).filter((x) => x.id !== f.id && x.parent_id !== f.id));
  const undo = isScene(f)
    ? {
        label: "Undo",
        run: () =>
          void ops.restoreScene(film, f.id).then(async () => {
            await relist(film);
            if (hadTab && useUi.getState().projectId === film) useUi.getState().openScene(f.id, true);
          }, sayFailure),
      }
    : undefined;
  say(`Deleted ${f.code}`, "info", undo);
}

async function relist(film: string): Promise<Folder[]> {
  const now = (await ops.listScenes(film)) as Folder[];
  cache.set<Folder[]>(scenesKey(film), now);
  return now;
}

/** The order of the film's scenes, sent with only the scenes that exist now. */
async function sendOrder(film: string, order: readonly string[]): Promise<void> {
  const now = (await ops.listScenes(film)) as Folder[];
  const alive = new Set(now.filter(isScene).map((s) => s.id));
  const kept = order.filter((id) => alive.has(id));
  cache.set<Folder[]>(scenesKey(film), withOrder(now, kept));
  await ops.reorderScenes(film, kept);
}

function withOrder(all: readonly Folder[], order: readonly string[]): Folder[] {
  const at = new Map(order.map((id, i) => [id, i]));
  const scenes = all.filter(isScene).sort((a, b) => (at.get(a.id) ?? 1e9) - (at.get(b.id) ?? 1e9));
  return [...scenes.map((s, i) => ({ ...s, position: i })), ...all.filter((f) => !isScene(f))];
}

async function orderOrRestore(film: string, send: () => Promise<void>): Promise<void> {
  try {
    await send();
  } catch (failure) {
    sayFailure(failure);
    await relist(film).catch(() => {});
  }
}

/** Moves a scene above or below another: on screen at once, then to the core, with an undo entry. */
export async function moveScene(film: string, moved: string, over: string, below: boolean): Promise<void> {
  const before = scenesOf(film).filter(isScene).map((s) => s.id);
  const after = reordered(before, moved, over, below);
  if (after.join() === before.join()) return;
  cache.set<Folder[]>(scenesKey(film), (old) => withOrder(old ?? [], after));
  pageUndo.push({
    undo: () => orderOrRestore(film, () => sendOrder(film, before)),
    redo: () => orderOrRestore(film, () => sendOrder(film, after)),
  });
  await orderOrRestore(film, () => ops.reorderScenes(film, after));
}

export interface MovedPicture {
  id: string;
  sceneId: string | null;
}

/** Moves pictures to a scene; Undo takes each back to the scene it came from. */
export async function movePictures(film: string, pictures: readonly MovedPicture[], target: Folder): Promise<void> {
  const moving = pictures.filter((p) => p.sceneId !== target.id);
  if (moving.length === 0) return;
  try {
    await ops.moveImages(film, moving.map((p) => p.id), target.id);
  } catch (failure) {
    return sayFailure(failure);
  }
  // Pictures of the film itself have no scene to go back to: their move can't be undone.
  if (moving.some((p) => p.sceneId === null)) return say(`Moved to ${target.code}`);
  const back = async () => {
    const homes = new Map<string, string[]>();
    for (const p of moving) homes.set(p.sceneId!, [...(homes.get(p.sceneId!) ?? []), p.id]);
    for (const [home, ids] of homes) await ops.moveImages(film, ids, home);
  };
  const again = () => ops.moveImages(film, moving.map((p) => p.id), target.id);
  sayUndoable(`Moved to ${target.code}`, { undo: () => back().catch(sayFailure), redo: () => again().catch(sayFailure) });
}

/** Liked pictures feed the canvas's inbox: a drop on the Canvas switch likes them. */
export async function toInbox(film: string, pictures: readonly MovedPicture[]): Promise<void> {
  try {
    for (const p of pictures) await ops.setLiked(film, p.id, true);
    useUi.getState().pulseLike();
  } catch (failure) {
    sayFailure(failure);
  }
}

/** Exports the film into a folder the person chooses, saying what could not be copied. */
export async function exportFilm(film: string, name: string): Promise<void> {
  const folder = await chooseExportFolder();
  if (!folder) return;
  say(`Exporting ${name}…`);
  try {
    const done: { missing: string[] } = await ops.exportProject(film, folder);
    const s = exportedSentence(name, done.missing.length);
    say(s.text, s.kind);
  } catch (failure) {
    say(`Couldn't export ${name}. ${userSentence(failure)}`, "error");
  }
}
