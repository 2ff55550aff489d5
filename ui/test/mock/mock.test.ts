import { describe, expect, it, vi } from "vitest";
import { MockCore, mockBackend } from "../../src/mock";

const OWN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const SHARED = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8";
const LOCAL = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9";

describe("the mock back end", () => {
  it("fails an unknown command with its name", async () => {
    await expect(new MockCore().invoke("x", {})).rejects.toBe("mock: unknown command x");
  });

  it("refuses a viewer's write and lets the viewer read", async () => {
    const core = new MockCore();
    await expect(core.invoke("rename_project", { projectId: SHARED, name: "Mine" })).rejects.toBe("You can view this film");
    await expect(core.invoke("generate", { projectId: SHARED, sceneId: "s", intentId: "i", acceptPrice: null })).rejects.toBe(
      "You can view this film",
    );
    core.setRole("editor");
    await expect(core.invoke("rename_project", { projectId: SHARED, name: "Mine" })).resolves.toMatchObject({ name: "Mine" });
    core.setRole("viewer", OWN);
    await expect(core.invoke("media_here", { projectId: OWN, hash: "h", size: "o" })).resolves.toBe(true);
  });

  it("delivers events numbered from 1 after the current task", async () => {
    vi.useFakeTimers();
    const core = new MockCore();
    const seen: unknown[] = [];
    core.listen((e) => seen.push(e));
    await core.invoke("create_workspace", { name: "Coast" });
    await Promise.resolve();
    expect(seen).toEqual([]);
    core.inject([{ type: "notice", seq: 7 }]);
    core.emit("notice");
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([{ type: "workspaces_changed", seq: 1 }, { type: "notice", seq: 7 }, { type: "notice", seq: 8 }]);
    vi.useRealTimers();
  });

  it("refuses a press not at the changed price, then takes the accepted one with the same intent", async () => {
    const core = new MockCore();
    core.holdRuns = true;
    core.changePrice(0.48);
    const press = { projectId: OWN, sceneId: "scn_1", intentId: "i-1", acceptPrice: null };
    await expect(core.invoke("generate", press)).rejects.toBe("price_changed:0.48");
    const run = await core.invoke("generate", { ...press, acceptPrice: 0.48 });
    await expect(core.invoke("generate", { ...press, acceptPrice: 0.48 })).resolves.toBe(run);
    await expect(core.invoke("delete_project", { projectId: OWN })).rejects.toBe("Wait for the images in progress to finish.");
    for (let i = 0; i < 4; i++) core.stepRuns();
    await expect(core.invoke("delete_project", { projectId: OWN })).resolves.toBeNull();
    core.changePrice("unknown");
    await expect(core.invoke("generate", { ...press, intentId: "i-2" })).rejects.toBe("price_changed:unknown");
  });

  it("answers in the core's sentences", async () => {
    const core = new MockCore();
    const cases: [string, Record<string, unknown>, string][] = [
      ["create_project", { name: "   " }, "project name is empty"],
      ["rename_project", { projectId: OWN, name: " " }, "A project needs a name"],
      ["rename_project", { projectId: "prj_gone", name: "A" }, "That project no longer exists"],
      ["show_project_in_finder", { projectId: "prj_gone" }, "That project no longer exists"],
      ["delete_project", { projectId: SHARED }, "Only the film's owner can do that."],
      ["leave_film", { projectId: OWN }, "The owner can't be changed"],
      ["leave_film", { projectId: LOCAL }, "This film is only on this computer"],
      ["restore_project", { projectId: "prj_gone" }, "That project isn't in Trash anymore"],
      ["create_workspace", { name: "  " }, "Give the workspace a name"],
      ["patch_view_state", { patch: { ["k".repeat(201)]: 1 } }, "A view key is too long"],
      ["patch_view_state", { patch: { a: 1, b: "x".repeat(4095) } }, "That view setting is too big to remember"],
    ];
    for (const [command, args, sentence] of cases) await expect(core.invoke(command, args), command).rejects.toBe(sentence);
    // A refused patch keeps nothing of itself.
    await expect(core.invoke("get_view_state", {})).resolves.toEqual({});
    core.failing = "Your disk is full. Free some space and try again.";
    await expect(core.invoke("account_state", {})).rejects.toBe("Your disk is full. Free some space and try again.");
    await expect(core.invoke("account_state", {})).resolves.toMatchObject({ phase: "signed_in" });
  });

  it("keeps the home place and the cards of that place", async () => {
    const core = new MockCore();
    const names = async () => ((await core.invoke("project_cards", {})) as { name: string }[]).map((c) => c.name);
    expect(await names()).toEqual(["Harbour Lights", "Garden Study"]);
    await core.invoke("set_workspace", { workspaceId: null });
    expect(await names()).toEqual(["Night Market"]);
    await expect(core.invoke("home_of_film", { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7" })).resolves.toMatchObject({
      current: "wsp_drafts",
    });
    expect(await names()).toEqual(["The Long Winter", "Garden Study"]);
    // The sample person said "Not now" before; a fresh answer is asked for once that is forgotten.
    await expect(core.invoke("bring_ask", {})).resolves.toEqual({ count: 1, ask: false });
    core.bringAsked = null;
    await expect(core.invoke("bring_ask", {})).resolves.toEqual({ count: 1, ask: true });
    await expect(core.invoke("bring_answer", { yes: true })).resolves.toBe(1);
    await expect(core.invoke("bring_ask", {})).resolves.toEqual({ count: 0, ask: false });
  });

  it("sets window.__mock and takes the plain arguments of byte commands", async () => {
    const b = mockBackend(true);
    expect(window.__mock).toBeDefined();
    window.__mock!.failNext("That file is 30 MB; the limit is 25 MB");
    await expect(b.invokeBytes("add_file_bytes", new Uint8Array(), {}, {})).rejects.toBe("That file is 30 MB; the limit is 25 MB");
    await expect(b.invokeBytes("add_file_bytes", new Uint8Array(), {}, { projectId: OWN, name: "Notes.txt", inProject: true })).resolves.toMatchObject({
      name: "Notes.txt",
      kind: "text",
      in_project: true,
    });
    await expect(b.invokeBytes("add_nothing_bytes", new Uint8Array(), {}, {})).rejects.toBe("mock: unknown command add_nothing_bytes");
  });
});

describe("the mock's films", () => {
  it("holds scenes, runs with real pictures and the rest, and refuses in the core's sentences", async () => {
    const core = new MockCore();
    core.holdRuns = true;
    const ask = (command: string, args: Record<string, unknown> = {}) => core.invoke(command, { projectId: OWN, ...args }) as Promise<any>;
    const scenes = await ask("list_scenes");
    const scene = scenes.find((s: { kind: string }) => s.kind === "scene").id;
    const runs = await ask("list_runs");
    expect(runs.map((r: { images: unknown[] }) => r.images.length)).toEqual([2, 3]);
    expect(runs[0].images[0].path).toMatch(/\/[0-9a-f]{64}\.jpg$/);

    const id = await ask("generate", { sceneId: scene, intentId: "i-1", acceptPrice: null });
    await expect(ask("hide_run", { runId: id })).rejects.toBe("This batch isn't finished. Cancel it first.");
    for (let i = 0; i < 4; i++) core.stepRuns();
    const made = (await ask("scene_runs", { sceneId: scene, likedOnly: false, limit: null })).find((r: { id: string }) => r.id === id);
    expect(made.status).toBe("done");
    // The default composer makes four.
    expect(made.images.length).toBe(4);
    const [videoRun] = await ask("generate_videos", { sceneId: scene, intentId: null, acceptPrice: null });
    for (let i = 0; i < 4; i++) core.stepRuns();
    const [clip] = await ask("scene_videos", { sceneId: scene, likedOnly: null });
    expect([clip.run.id, clip.video?.run_id]).toEqual([videoRun, videoRun]);

    const cases: [string, Record<string, unknown>, string][] = [
      ["hide_run", { projectId: OWN, runId: "run_gone" }, "That batch isn't in this project"],
      ["get_video", { projectId: OWN, videoId: "vid_gone" }, "That video was deleted"],
      ["mark_trim", { projectId: OWN, markId: "mark_gone", a: 0, b: 1 }, "That mark is gone"],
      ["video_note_add", { projectId: OWN, videoId: clip.video.id, markId: null, frame: 0, parentId: null, text: " " }, "The note is empty"],
      ["create_scene", { projectId: OWN, code: "S01", title: "Again" }, "S01 already exists"],
      ["set_setting", { key: "colour", value: "red" }, "unknown setting colour"],
      ["set_routing_choice", { choice: "Best" }, "That isn't a choice here"],
      ["set_studio_routing", { patch: { active: "elsewhere" } }, "Turn that company on first"],
      ["select_assistant_model", { chatId: null, provider: "nobody", modelId: "x" }, "Choose a model from the assistant list"],
      ["update_scene", { projectId: SHARED, sceneId: scene, code: "S01", title: "" }, "You can view this film"],
    ];
    for (const [command, args, sentence] of cases) await expect(core.invoke(command, args), command).rejects.toBe(sentence);
  });

  it("refuses a routing choice the studio doesn't allow, as the core words it", async () => {
    const core = new MockCore();
    const studio = core.settings.routing!.studio as { providers: { id: string; ready: boolean }[] };
    studio.providers = studio.providers.filter((p) => p.id !== "magnific");
    await expect(core.invoke("set_routing_choice", { choice: "magnific" })).rejects.toBe("That company isn't on for the studio");
    await expect(core.invoke("set_routing_choice", { choice: "fal" })).resolves.toMatchObject({ mine: "fal" });
    core.settings.studioChooses = true;
    await expect(core.invoke("set_routing_choice", { choice: "best" })).rejects.toBe("The studio chooses who makes pictures");
  });

  it("announces settings, key and routing changes with settings_changed", async () => {
    vi.useFakeTimers();
    const core = new MockCore();
    const seen: string[] = [];
    core.listen((e) => seen.push(e.type));
    await core.invoke("set_setting", { key: "display_name", value: "Ada" });
    await core.invoke("set_fal_key", { key: "k" });
    await core.invoke("set_studio_routing", { patch: { active: "magnific" } });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["settings_changed", "settings_changed", "settings_changed"]);
    await expect(core.invoke("get_settings", {})).resolves.toMatchObject({ display_name: "Ada" });
    vi.useRealTimers();
  });
});
