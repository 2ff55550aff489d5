import { beforeEach, describe, expect, it, vi } from "vitest";

type Ui = typeof import("../../src/ui");
let ui: Ui;
let state: () => import("../../src/ui").UiState;
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  (await import("../../src/commands/backend")).resetBackend({
    invoke: async () => null,
    invokeBytes: async () => null,
    listen: async () => () => {},
  });
  ui = await import("../../src/ui");
  state = () => ui.useUi.getState();
  state().open("prj_1");
});

const scenes = (s = state()) => s.tabs.map((t) => t.sceneId);

describe("tabs", () => {
  it("merges two saved tabs of one scene, keeping the active one's fields and a canvas", async () => {
    const { setView } = await import("../../src/view");
    setView("quorvella.tabs.prj_1", {
      tabs: [
        { sceneId: "s1", liked: true, canvas: true },
        { sceneId: "s2", liked: false },
        { sceneId: "old", liked: false, media: "video" },
      ],
      activeTab: 2,
    });
    state().syncTabs("prj_1", ["s1", "s2"], { old: "s1" }, ["s2"]);
    expect(state().tabs).toEqual([{ sceneId: "s1", liked: false, canvas: true }, { sceneId: "s2", liked: false }]);
    expect(state().activeTab).toBe(0);
  });

  it("drops tabs of gone scenes, activating the survivor before the active one, or opens the first scene", () => {
    state().syncTabs("prj_1", ["a", "b", "c"]);
    state().openScene("b", true);
    state().openScene("c", true);
    state().syncTabs("prj_1", ["a", "b"]);
    expect([scenes(), state().activeTab]).toEqual([["a", "b"], 1]);
    state().syncTabs("prj_1", []);
    expect(scenes()).toEqual(["project"]);
    state().open("prj_2");
    state().syncTabs("prj_2", ["x"]);
    expect(scenes()).toEqual(["x"]);
    // Folders but no scene left: the Film tab, not the first kind folder.
    state().open("prj_3");
    state().syncTabs("prj_3", ["characters", "s9"], {}, ["s9"]);
    expect(scenes()).toEqual(["s9"]);
    state().syncTabs("prj_3", ["characters"], {}, []);
    expect(scenes()).toEqual(["project"]);
  });

  it("shows a kind folder's tab as a canvas, in the canvas's mode and panes, however the tab came", async () => {
    const { setView } = await import("../../src/view");
    setView("quorvella.tabs.prj_1", { tabs: [{ sceneId: "characters", liked: false }, { sceneId: "s1", liked: false, media: "video" }], activeTab: 0 });
    state().syncTabs("prj_1", ["characters", "locations", "s1"], {}, ["s1"], ["characters", "locations"]);
    expect(state().tabs).toEqual([{ sceneId: "characters", liked: false, canvas: true }, { sceneId: "s1", liked: false, media: "video" }]);
    const shown = () => [ui.activeView(state()), ui.uiMode(state()), ui.modePanes(state())];
    const onCanvas = ["canvas", "canvas", { sidebar: true, chat: false }];
    const cases: [string, () => void, unknown[]][] = [
      ["a kind folder's saved tab", () => state().activate(0), onCanvas],
      ["a kind folder asked for Generate", () => (state().setCanvas(false), state().showView("generate")), onCanvas],
      ["a kind folder asked for its video", () => state().showView("video"), onCanvas],
      ["a kind folder shown in Generate", () => state().showInGenerate({ id: "img_1", sceneId: "characters" }), onCanvas],
      ["a kind folder opened in a new tab", () => state().openScene("locations", true), onCanvas],
      ["a kind folder reopened", () => (state().closeTab(state().activeTab), state().reopenTab()), onCanvas],
      ["a scene in Generate", () => state().openScene("s1", false, "images"), ["generate", "generate", { sidebar: true, chat: true }]],
      ["a scene on its canvas", () => state().setCanvas(true), onCanvas],
    ];
    for (const [what, go, expected] of cases) {
      go();
      expect(shown(), what).toEqual(expected);
    }
  });

  it("closes the active last tab onto its left neighbour, and one left of the active keeps it", () => {
    state().syncTabs("prj_1", ["a", "b", "c", "d"]);
    for (const s of ["b", "c", "d"]) state().openScene(s, true);
    state().closeTab(3);
    expect([scenes(), state().activeTab]).toEqual([["a", "b", "c"], 2]);
    state().activate(1);
    state().closeTab(0);
    expect([scenes(), scenes()[state().activeTab]]).toEqual([["b", "c"], "b"]);
    expect(state().closedTabs.map((t) => t.sceneId)).toEqual(["a", "d"]);
  });

  it("keeps the newest 20 of 21 closed tabs and reopens the newest", () => {
    const ids = Array.from({ length: 22 }, (_, i) => `s${i}`);
    state().syncTabs("prj_1", ids);
    for (const s of ids.slice(1)) state().openScene(s, true);
    for (let i = 0; i < 21; i++) state().closeTab(0);
    expect(state().closedTabs).toHaveLength(20);
    expect(state().closedTabs[0]!.sceneId).toBe("s20");
    state().reopenTab();
    expect(scenes()).toEqual(["s21", "s20"]);
    expect(state().closedTabs).toHaveLength(19);
  });

  it("opens scenes in place or in a new tab, with the remembered media, and moves and closes others", async () => {
    const { getView } = await import("../../src/view");
    state().syncTabs("prj_1", ["a", "b", "c"], {}, ["b"]);
    state().openScene("b", false, "video");
    expect(state().tabs).toEqual([{ sceneId: "b", liked: false, media: "video" }]);
    expect(getView("quorvella.lastMedia.prj_1", {})).toEqual({ b: "video" });
    state().openScene("c", true, "video");
    expect(state().tabs[1]).toEqual({ sceneId: "c", liked: false });
    state().openScene("b", true);
    expect(state().activeTab).toBe(0);
    state().moveTab(0, 1);
    expect([scenes(), state().activeTab]).toEqual([["c", "b"], 1]);
    state().toggleLiked();
    state().setCanvas(true);
    expect(state().tabs[1]).toEqual({ sceneId: "b", liked: true, canvas: true });
    expect(ui.uiMode(state())).toBe("canvas");
    state().showView("video");
    expect(ui.activeView(state())).toBe("video");
    state().closeOthers(1);
    expect([scenes(), state().closedTabs.map((t) => t.sceneId)]).toEqual([["b"], ["c"]]);
  });
});

describe("panes and focus", () => {
  it("hides both panes in focus mode and brings them back; a pane changed by hand ends it", () => {
    state().syncTabs("prj_1", ["a"]);
    expect(ui.modePanes(state())).toEqual({ sidebar: true, chat: true });
    state().toggleFocus();
    expect([ui.modePanes(state()), ui.focusOn(state())]).toEqual([{ sidebar: false, chat: false }, true]);
    state().toggleFocus();
    expect(ui.modePanes(state())).toEqual({ sidebar: true, chat: true });
    state().toggleFocus();
    state().toggleSidebar();
    expect([ui.modePanes(state()), ui.focusOn(state())]).toEqual([{ sidebar: true, chat: false }, false]);
  });
});

describe("toasts", () => {
  it("counts the same info said three times, keeps an info behind an error, and times infos out", () => {
    for (let i = 0; i < 3; i++) state().say("Saved.");
    expect(state().toasts.current).toEqual({ text: "Saved.", kind: "info", count: 3 });
    state().say("Couldn't update Quorvella.", "error");
    state().say("A new version is ready.", "info", { label: "Restart", run: () => {} });
    expect(state().toasts.current?.text).toBe("Couldn't update Quorvella.");
    vi.advanceTimersByTime(10_000);
    expect(state().toasts.current?.kind).toBe("error");
    state().dismissToast();
    expect(state().toasts.current?.text).toBe("A new version is ready.");
    vi.advanceTimersByTime(5_000);
    expect(state().toasts.current).toBeNull();
  });
});

describe("a step with an Undo toast", () => {
  it("is taken back once, by Ctrl+Z or by the toast, whichever comes first", async () => {
    const { UndoStack, sayUndoable } = await import("../../src/film/undo");
    const stack = new UndoStack();
    const log: string[] = [];
    const step = (name: string) => ({ undo: () => void log.push("undo " + name), redo: () => void log.push("redo " + name) });
    const pressUndo = () => {
      const t = state().toasts.current!;
      state().dismissToast();
      t.action!.run();
    };
    stack.push(step("move"));
    // Ctrl+Z first: the toast goes with the step, at once.
    sayUndoable("Deleted", step("first"), stack);
    await stack.undo();
    expect(state().toasts.current).toBeNull();
    await stack.redo();
    // The toast first: the step goes with it, and the next Ctrl+Z takes the one before.
    sayUndoable("Deleted", step("second"), stack);
    pressUndo();
    await stack.undo();
    expect(log).toEqual(["undo first", "redo first", "undo second", "undo first"]);
    await stack.undo();
    expect(log.at(-1)).toBe("undo move");
    // Waiting behind an error, it is taken away there and the error stays.
    state().say("Couldn't save that.", "error");
    sayUndoable("Deleted", step("third"), stack);
    await stack.undo();
    expect(state().toasts).toEqual({ current: { text: "Couldn't save that.", kind: "error", count: 1 }, waiting: null });
  });
});

describe("design tokens", () => {
  it("write the style sheet's colour variables from the one table", () => {
    ui.installTokens(document);
    const css = document.getElementById("quorvella-tokens")!.textContent!;
    expect(css).toContain("--color-ink-800: #2e2e2e;");
    expect(css.match(/--color-/g)).toHaveLength(Object.keys(ui.COLORS).length);
    expect(ui.CANVAS_COLORS.accent).toBe(0x6e8ff5);
  });
});
