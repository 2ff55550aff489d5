import { describe, expect, it } from "vitest";
import contract from "../../contract/commands.json";
import { COMMANDS } from "../../src/commands/contract";
import { OP_NAMES } from "../../src/commands/names";
import { MockCore } from "../../src/mock";
import { misfit } from "../shape";

describe("the command table", () => {
  it("holds 189 operations in their sets", () => {
    const count = (set: string) => COMMANDS.filter((c) => c.set === set).length;
    expect(COMMANDS).toHaveLength(189);
    expect([count("read"), count("independent"), count("direct"), count("raw"), count("queued")]).toEqual([52, 18, 4, 3, 112]);
    expect(new Set(COMMANDS.map((c) => c.name)).size).toBe(189);
    expect(COMMANDS.map((c) => c.op)).toEqual([...OP_NAMES]);
  });

  it("gives every command its keys: camelCase arguments, or headers for the byte commands", () => {
    for (const c of COMMANDS) {
      if (c.set === "raw") expect(c.headers?.every((h) => h.startsWith("x-")), c.name).toBe(true);
      else expect(c.args?.every((k) => /^[a-z][A-Za-z]*$/.test(k)), c.name).toBe(true);
      expect(c.name).toMatch(/^[a-z_]{6,25}$/);
    }
  });
});

// One call per command, with arguments the sample data knows; the ids come from the mock's own
// answers, in the contract's order, so a command finds what an earlier one made.
const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
type Args = Record<string, unknown>;

async function samples(core: MockCore) {
  const ask = async (command: string, args: Args = {}) => (await core.invoke(command, { projectId: FILM, ...args })) as any;
  const scenes = (await ask("list_scenes")) as { id: string; kind: string }[];
  const scene = scenes.find((s) => s.kind === "scene")!.id;
  const kind = scenes.find((s) => s.kind === "character")!.id;
  const asset = scenes.find((s) => s.kind === "asset")!.id;
  const runs = await ask("list_runs");
  const run = runs[0].id as string;
  const image = runs[0].images[0].id as string;
  const [videoRun] = await ask("generate_videos", { sceneId: scene, intentId: null, acceptPrice: null });
  for (let i = 0; i < 4; i++) core.stepRuns();
  const video = ((await ask("scene_videos", { sceneId: scene, likedOnly: false })) as any[]).find((v) => v.run.id === videoRun).video.id as string;
  // Marking the whole of a video joins its marks: another video's, so `mark` stays for mark_remove.
  const other = ((await ask("scene_videos", { sceneId: scene, likedOnly: false })) as any[]).find((v) => v.video && v.run.id !== videoRun).video.id as string;
  const mark = (await ask("mark_set", { videoId: video, a: 2, b: 20 })).marks[0].id as string;
  const vnote = (await ask("video_note_add", { videoId: video, markId: null, frame: 3, parentId: null, text: "Hold here" })).id as string;
  const canvas = (await ask("canvas_get", { sceneId: scene })).id as string;
  const ops = [
    { op: "create", node: { id: "node_card", kind: "card", parent_id: null, image_id: image, x: 0, y: 0, w: 208, h: 117, z: 1, name: null, folded: false, data: { b: 1, a: 2 } } },
    { op: "note_create", note: { id: "note_warm", image_id: image, node_id: null, x: 0.5, y: 0.5, text: "Warmer", author: "Ada Park", created_at: "2026-01-01T00:00:00Z" } },
  ];
  await ask("canvas_apply", { canvasId: canvas, ops, opId: null, base: null });
  const note = (await ask("canvas_get", { sceneId: scene })).notes[0].id as string;
  const reply = (await ask("note_reply", { noteId: note, text: "Agreed" })).id as string;
  const chat = (await ask("list_chats"))[0].id as string;
  core.settings.keys.add("anthropic");
  await ask("send_message", { chatId: chat, text: "Ideas for S01?", uploads: [], batchRun: null, focusImage: null, images: null, files: null, screen: null, videos: null });
  core.assistant.end(chat, "done");
  const msg = (await ask("messages", { chatId: chat }))[0].id as string;
  const variant = await ask("create_variant", { assetId: asset, name: "Young" });
  const doomed = await ask("create_variant", { assetId: asset, name: "Old" });
  const file = (await ask("list_files"))[0].id as string;
  const settings = (await ask("get_generator")).settings;
  const draft = (await ask("get_video_draft")).settings;
  const snapshot = await ask("video_snapshot", { videoId: video });
  const binned = scenes.filter((s) => s.kind === "scene")[2]!.id;
  await ask("delete_scene", { sceneId: binned });
  const hidden = (await ask("add_images", { sceneId: scene, paths: ["/mock/downloads/a.jpg"], from: "computer" }))[0];
  const p = { projectId: FILM };
  const by: Record<string, Args> = {
    create_project: { name: " New film " },
    rename_project: { ...p, name: "Harbour" },
    delete_project: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7" },
    leave_film: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8" },
    restore_project: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7" },
    bring_answer: { yes: true },
    trash_restore: { ...p, kind: "scene", id: binned },
    patch_view_state: { patch: { "quorvella.tabs.x": [1] } },
    sign_in_password: { email: "ada.park@example.com", password: "secret" },
    open_account_link: { which: "terms" },
    create_scene: { ...p, code: "S09", title: "Late" },
    update_scene: { ...p, sceneId: scene, code: "S01", title: "Opening again" },
    delete_scene: { ...p, sceneId: scenes.filter((s) => s.kind === "scene")[1]!.id },
    restore_scene: { ...p, sceneId: scenes.filter((s) => s.kind === "scene")[1]!.id },
    reorder_scenes: { ...p, sceneIds: scenes.filter((s) => s.kind === "scene").map((s) => s.id) },
    set_active_scene: { ...p, sceneId: scene },
    move_images: { ...p, imageIds: [image], sceneId: scene },
    scene_runs: { ...p, sceneId: scene, likedOnly: false, limit: null },
    scene_runs_page: { ...p, sceneId: scene, likedOnly: false, before: null, since: null, limit: 10 },
    reuse_run: { ...p, runId: run },
    create_kind: { ...p, name: "Vehicles" },
    mark_image: { ...p, imageId: image, folderId: kind, name: "Mira", variant: null },
    replace_variant_image: { ...p, variantId: variant, imageId: image },
    rename_asset: { ...p, assetId: asset, name: "Mira" },
    rename_variant: { ...p, variantId: variant, name: "Younger" },
    reorder_variants: { ...p, assetId: asset, variantIds: [variant] },
    delete_variant: { ...p, variantId: doomed },
    unmark: { ...p, variantId: variant },
    patch_generator: { ...p, patch: { prompt: "Fog rolls in" } },
    edit_references: { ...p, op: { op: "add", source: "img:" + image }, fromPanel: true },
    resolve_refs: { ...p, refs: [{ source: "img:" + image }] },
    run_refs: { ...p, runId: run },
    export_image: { ...p, imageId: image, dest: "/mock/exports/a.jpg" },
    send_to_generator: { ...p, settings },
    check_settings: { ...p, settings },
    generate: { ...p, sceneId: scene, intentId: "i-1", acceptPrice: null },
    generate_with: { ...p, settings, sceneId: scene, intentId: "i-2", acceptPrice: null },
    confirm_run: { runId: run },
    decline_run: { runId: run },
    cancel_run: { runId: run },
    retry_run: { runId: run, intentId: "i-3", acceptPrice: null },
    check_again: { runId: run },
    reconcile_run: { runId: run },
    retry_download: { runId: run },
    settle_run: { ...p, runId: run },
    set_liked: { ...p, imageId: image, liked: true },
    restore_cards: { ...p, imageId: image, cards: [] },
    hide_images: { ...p, imageIds: [hidden.id] },
    unhide_images: { ...p, imageIds: [hidden.id] },
    hide_run: { ...p, runId: hidden.run_id },
    unhide_run: { ...p, runId: hidden.run_id },
    add_images: { ...p, sceneId: scene, paths: ["/mock/downloads/b.jpg"], from: "computer" },
    add_image_bytes: { ...p, sceneId: null, name: "c.png", from: "pasted" },
    image_notes: { ...p, imageIds: [image] },
    image_uses: { ...p, imageIds: [image] },
    canvas_get: { ...p, sceneId: scene },
    scene_shot_covers: { ...p, sceneId: scene },
    canvas_apply: { ...p, canvasId: canvas, ops: [], opId: "op-1", base: null },
    canvas_set_state: { ...p, canvasId: canvas, state: { zoom: 1 } },
    add_upload: { ...p, path: "/mock/downloads/ref.jpg", purpose: "reference" },
    add_upload_bytes: { ...p, purpose: "discussion" },
    send_message: { chatId: chat, text: "More?", uploads: [], batchRun: null, focusImage: null, images: null, files: null, screen: null, videos: null },
    interrupt: { chatId: chat },
    retry_turn: { chatId: chat },
    messages: { chatId: chat },
    chat_work: { chatId: chat },
    create_chat: { ...p, kind: "development" },
    rename_chat: { ...p, chatId: chat, title: "Shots" },
    branch_chat: { ...p, chatId: chat, messageId: msg },
    continue_in_development: { ...p, messageId: msg },
    undo_card: null as unknown as Args,
    invite_member: { ...p, email: "chloe.wu@example.com", role: "editor" },
    set_member_role: { ...p, email: "chloe.wu@example.com", role: "viewer" },
    remove_member: { ...p, email: "chloe.wu@example.com" },
    people_search: { q: "ben" },
    workspace_members: { workspaceId: "wsp_north" },
    invite_workspace_member: { workspaceId: "wsp_north", email: "chloe.wu@example.com", role: "editor" },
    set_workspace_member_role: { workspaceId: "wsp_north", email: "dev.raman@example.com", role: "viewer" },
    remove_workspace_member: { workspaceId: "wsp_north", email: "dev.raman@example.com" },
    add_files: { ...p, paths: ["/mock/downloads/Script.fdx"], inProject: true },
    add_file_bytes: { ...p, name: "Notes.txt", inProject: false },
    delete_file: { ...p, fileId: file },
    rename_file: { ...p, fileId: (await ask("add_files", { paths: ["/mock/downloads/x.pdf"], inProject: true }))[0].id, name: "Board.pdf" },
    keep_file: { ...p, fileId: (await ask("add_files", { paths: ["/mock/downloads/y.docx"], inProject: false }))[0].id },
    open_file: { ...p, fileId: file },
    save_brief: { ...p, text: "# Harbour Lights\n", loadedHash: null },
    undo_brief: p,
    create_asset: { ...p, kindFolderId: kind, name: "Ezra" },
    create_variant: { ...p, assetId: asset, name: "Soaked" },
    lock_image: { ...p, folderId: variant, imageId: image },
    context_save: { ...p, text: "# Harbour Lights\n\nAgain.\n", loadedHash: null },
    context_create: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9", text: "" },
    context_take_ownership: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7" },
    context_set_path: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9", path: "/mock/films/garden-study/brief.md" },
    assistant_models: { chatId: chat },
    select_assistant_model: { chatId: null, provider: "openai", modelId: "gpt-6" },
    set_assistant_key: { provider: "anthropic", key: "sk-test" },
    set_fal_key: { key: "fal-test" },
    live_here: { projectId: FILM, tab: null, place: null },
    show_cursors_menu: { on: true },
    live_cursor: { ...p, place: null, x: 1, y: 2, sel: [] },
    media_here: { ...p, hash: "ab", size: "512" },
    export_project: { ...p, folder: "/mock/exports" },
    set_routing_choice: { choice: "best" },
    set_studio_routing: { patch: { active: "magnific" } },
    scene_videos: { ...p, sceneId: scene, likedOnly: null },
    get_video: { ...p, videoId: video },
    set_video_draft: { ...p, settings: draft },
    generate_videos: { ...p, sceneId: scene, intentId: null, acceptPrice: null },
    make_video_start: { ...p, imageId: image },
    set_video_liked: { ...p, videoId: video, liked: true },
    mark_set: { ...p, videoId: video, a: 30, b: 40 },
    mark_trim: { ...p, markId: mark, a: 1, b: 10 },
    mark_whole: { ...p, videoId: other },
    mark_remove: { ...p, markId: mark },
    video_notes: { ...p, videoId: video },
    video_note_add: { ...p, videoId: video, markId: null, frame: 5, parentId: vnote, text: "Yes" },
    video_note_edit: { ...p, noteId: vnote, text: "Hold longer" },
    video_note_done: { ...p, noteId: vnote, done: true },
    video_note_delete: { ...p, videoId: video, noteId: vnote },
    video_snapshot: { ...p, videoId: video },
    video_restore: { ...p, snapshot },
    save_frame: { ...p, videoId: video, frame: 12 },
    export_video: { ...p, videoId: video, dest: "/mock/exports/v.mp4" },
    set_setting: { key: "session_budget_usd", value: "12" },
    note_reply: { ...p, noteId: note, text: "Soon" },
    note_reply_edit: { ...p, replyId: reply, text: "Sooner" },
    note_reply_delete: { ...p, replyId: reply },
    assign_scene: { ...p, sceneId: scene, userId: "usr_ben", name: "Ben Ortiz" },
    approve_shot: null as unknown as Args,
    notifications_read: { ids: null },
    thread_opened: { ...p, threadId: note },
    notification_banner: { id: "ntf_none" },
    set_workspace: { workspaceId: "wsp_north" },
    create_workspace: { name: "Coast" },
  };
  return (name: string): Args | null => (name in by ? by[name]! : { ...p });
}

const RUN_BEFORE: Record<string, string> = {
  confirm_run: "awaiting_confirm",
  decline_run: "awaiting_confirm",
  cancel_run: "queued",
  retry_run: "failed",
  check_again: "unknown",
  reconcile_run: "unknown",
  retry_download: "collect_failed",
  settle_run: "collect_failed",
  hide_run: "done",
};

describe("the mock against the contract", () => {
  it("answers every command of the contract in its shape", async () => {
    const core = new MockCore();
    core.holdRuns = true;
    const sample = await samples(core);
    // Answers that need what the sample data doesn't hold: a card of the assistant, a shot on a canvas.
    const refused: Record<string, string> = {
      undo_card: "That change can't be undone anymore",
      approve_shot: "That shot is gone",
    };
    await core.invoke("delete_project", { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9" });
    for (const c of contract.commands) {
      expect("result" in c, c.name).toBe(true);
      const args = sample(c.name);
      if (args === null) {
        await expect(core.invoke(c.name, { projectId: FILM, messageId: "msg_x", shotId: "node_x", approve: true }), c.name).rejects.toBe(refused[c.name]);
        continue;
      }
      // The browser sign-in stays open until it ends.
      if (c.name === "sign_in") setTimeout(() => core.account.finishSignIn(), 0);
      // The run commands each act on a run in the status they take.
      const status = RUN_BEFORE[c.name];
      if (status) core.setRunStatus(String(args.runId), status, null);
      const value = await core.invoke(c.name, args).catch((failure) => ({ failure }));
      expect(misfit(value, (c as { result?: unknown }).result), `${c.name}: ${JSON.stringify(value).slice(0, 300)}`).toBe("");
      if (c.name === "project_trash") expect(value).toHaveLength(2);
      if (c.name === "sign_out") core.setPhase("signed_in");
    }
  });

  it("refuses a call that lacks a key of the contract as the dispatcher does", async () => {
    await expect(new MockCore().invoke("rename_project", { projectId: FILM })).rejects.toBe(
      "invalid args `name` for command `rename_project`: command rename_project missing required key name",
    );
  });
});
