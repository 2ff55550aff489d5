import { beforeEach, describe, expect, it } from "vitest";
import { resetBackend } from "../../src/commands/backend";
import { mockBackend, type MockCore } from "../../src/mock";
import { movePictures } from "../../src/film/state";
import { pageUndo } from "../../src/film/undo";
import type { Folder } from "../../src/film/texts";
import { useUi } from "../../src/ui";

const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
let core: MockCore;

beforeEach(() => {
  resetBackend(mockBackend(true));
  core = window.__mock!.core;
  pageUndo.clear();
  useUi.getState().open(FILM);
});

const moves = () => core.calls.filter((c) => c.command === "move_images").map((c) => [c.args.imageIds, c.args.sceneId]);

describe("moving pictures to a scene", () => {
  it("takes each picture back to its own scene on Undo, and again on redo", async () => {
    const scenes = (await core.invoke("list_scenes", { projectId: FILM })) as Folder[];
    const [s1, s2, s3] = scenes.filter((s) => s.kind === "scene");
    const pictures = [
      { id: "img_a", sceneId: s1!.id },
      { id: "img_b", sceneId: s2!.id },
      { id: "img_c", sceneId: s1!.id },
    ];
    // The mock's images are its own: the calls are what is checked.
    core.invoke = async (command, args) => (core.calls.push({ command, args }), command === "move_images" ? [] : null);
    await movePictures(FILM, pictures, s3!);
    expect(useUi.getState().toasts.current?.text).toBe("Moved to " + s3!.code);
    useUi.getState().toasts.current!.action!.run();
    await new Promise((r) => setTimeout(r, 0));
    expect(moves()).toEqual([
      [["img_a", "img_b", "img_c"], s3!.id],
      [["img_a", "img_c"], s1!.id],
      [["img_b"], s2!.id],
    ]);
    // The toast's Undo took the step: ⌘Z has nothing left of it to take back.
    expect(pageUndo.sizes).toEqual({ undo: 0, redo: 0 });
    await pageUndo.undo();
    expect(moves()).toHaveLength(3);

    // Taken back by ⌘Z instead, the toast goes with it, and redo moves them again.
    await movePictures(FILM, pictures, s3!);
    await pageUndo.undo();
    expect(useUi.getState().toasts.current).toBeFalsy();
    expect(moves().slice(-2)).toEqual([
      [["img_a", "img_c"], s1!.id],
      [["img_b"], s2!.id],
    ]);
    await pageUndo.redo();
    expect(moves().at(-1)).toEqual([["img_a", "img_b", "img_c"], s3!.id]);
    expect(moves()).toHaveLength(7);
  });

  it("leaves out pictures already there and offers no Undo for the film's own pictures", async () => {
    const scenes = (await core.invoke("list_scenes", { projectId: FILM })) as Folder[];
    const s1 = scenes.find((s) => s.kind === "scene")!;
    core.invoke = async (command, args) => (core.calls.push({ command, args }), command === "move_images" ? [] : null);
    await movePictures(FILM, [{ id: "img_here", sceneId: s1.id }], s1);
    expect(moves()).toEqual([]);
    await movePictures(FILM, [{ id: "img_film", sceneId: null }], s1);
    expect(moves()).toEqual([[["img_film"], s1.id]]);
    expect(useUi.getState().toasts.current).toMatchObject({ text: "Moved to " + s1.code });
    expect(useUi.getState().toasts.current?.action).toBeUndefined();
    expect(pageUndo.sizes.undo).toBe(0);
  });
});
