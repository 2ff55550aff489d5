import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COMMANDS } from "../../src/commands/contract";
import { SHELL_DIALOGS, SHELL_MEMBERS } from "../../src/commands/bridge";
import { flush, heldBackend } from "../fake-backend";
import { enterShell, shellWindow } from "../shell-script";

type Commands = typeof import("../../src/commands");
let held: ReturnType<typeof heldBackend>;
let call: Commands["call"];
let ops: Commands["ops"];
// A fresh queue for every test.
beforeEach(async () => {
  vi.resetModules();
  held = heldBackend();
  (await import("../../src/commands/backend")).resetBackend(held.backend);
  ({ call, ops } = await import("../../src/commands"));
});

const PARAMS: Record<string, unknown[]> = { sendMessage: ["chat", { text: "hi" }], videoNoteAdd: ["p", "v", { text: "t" }] };

describe("the write queue", () => {
  it("runs three writes of one tick one after another in issue order, even when the second fails", async () => {
    const a = call("rename_project", { projectId: "p", name: "A" });
    const b = call("delete_project", { projectId: "p" });
    const c = call("restore_project", { projectId: "p" });
    await flush();
    expect(held.names()).toEqual(["rename_project"]);
    held.started[0]!.resolve(null);
    await flush();
    expect(held.names()).toEqual(["rename_project", "delete_project"]);
    held.started[1]!.reject("Wait for the images in progress to finish.");
    await flush();
    expect(held.names()).toEqual(["rename_project", "delete_project", "restore_project"]);
    held.started[2]!.resolve(null);
    await expect(a).resolves.toBeNull();
    await expect(b).rejects.toBe("Wait for the images in progress to finish.");
    await expect(c).resolves.toBeNull();
  });

  it("sends a command with no write pending in its caller's task, and again once the writes have settled", async () => {
    const write = call("rename_project", { projectId: "p", name: "A" });
    const read = call("list_projects");
    expect(held.names()).toEqual(["rename_project"]);
    held.started[0]!.resolve(null);
    await flush();
    expect(held.names()).toEqual(["rename_project", "list_projects"]);
    held.started[1]!.resolve([]);
    await Promise.all([write, read]);
    void call("delete_project", { projectId: "p" });
    expect(held.names()).toEqual(["rename_project", "list_projects", "delete_project"]);
  });

  it("starts a read after a pending write only once it settles; an earlier read may finish after it", async () => {
    const early = call("list_projects");
    const write = call("create_project", { name: "x" });
    const late = call("project_cards");
    const independent = call("export_image", { projectId: "p", imageId: "i", dest: "/d" });
    await flush();
    expect(held.names()).toEqual(["list_projects", "create_project"]);
    held.started[1]!.resolve({ id: "p" });
    await flush();
    expect(held.names()).toEqual(["list_projects", "create_project", "project_cards", "export_image"]);
    // Reads and independent commands hold nothing later.
    const after = call("rename_project", { projectId: "p", name: "y" });
    await flush();
    expect(held.names()).toContain("rename_project");
    held.started.forEach((p) => p.resolve(null));
    await Promise.all([early, write, late, independent, after]);
  });

  it("sends direct commands at once while a long write is pending", async () => {
    void call("delete_project", { projectId: "p" });
    void call("rename_project", { projectId: "p", name: "n" });
    await flush();
    void call("live_cursor", { projectId: "p", place: "c", x: 1, y: 2, sel: [] });
    void call("sync_poke");
    await flush();
    expect(held.names()).toEqual(["delete_project", "live_cursor", "sync_poke"]);
  });

  it("sends every plain operation with exactly its contract keys, absent ones as null", async () => {
    for (const c of COMMANDS.filter((c) => c.set !== "raw")) {
      const before = held.started.length;
      const params = PARAMS[c.op] ?? [];
      void (ops as Record<string, (...a: unknown[]) => Promise<unknown>>)[c.op]!(...params).catch(() => {});
      await flush();
      // Queued writes wait for the earlier ones; settle every call as it starts.
      held.started.slice(before).forEach((p) => p.resolve(null));
      await flush();
    }
    const sent = new Map(held.started.map((p) => [p.command, p.args]));
    for (const c of COMMANDS.filter((c) => c.set !== "raw")) {
      expect(Object.keys(sent.get(c.name) ?? { missing: 1 }), c.name).toEqual(c.args);
    }
    expect(sent.get("send_message")).toMatchObject({ uploads: [], images: [], files: [], videos: [], screen: null });
    expect(sent.get("edit_references")).toMatchObject({ fromPanel: false });
  });

  it("takes the page object of a scene's runs", async () => {
    void ops.sceneRunsPage("p", "s", true, { before: { created_at: "t", id: "r" } });
    await flush();
    expect(held.started[0]!.args).toEqual({
      projectId: "p",
      sceneId: "s",
      likedOnly: true,
      before: { created_at: "t", id: "r" },
      since: null,
      limit: null,
    });
  });
});

describe("inside the shell", () => {
  afterEach(() => {
    delete window.quorvellaShell;
    vi.resetModules();
  });

  it("invokes by name with camelCase keys, sends bytes with their headers and gets the core's text on failure", async () => {
    const posted: unknown[] = [];
    const post = vi.fn(async (message: unknown) => {
      posted.push(JSON.parse(message as string));
      const { command } = JSON.parse(message as string);
      if (command === "rename_project") throw { message: "That name is taken." };
      return JSON.stringify("run_1");
    });
    const fetched: { url: string; method: string; body: unknown; headers: Record<string, string> }[] = [];
    const fetcher = vi.fn(async (url: string, init: RequestInit) => {
      fetched.push({ url, method: init.method!, body: init.body, headers: init.headers as Record<string, string> });
      return new Response("[]", { status: 200 });
    });
    enterShell(post, fetcher as unknown as typeof fetch);
    const m = await import("../../src/commands");
    expect(m.IN_SHELL).toBe(true);
    await expect(m.ops.generate("prj_1", "scn_1", "intent-1")).resolves.toBe("run_1");
    expect(posted).toEqual([{ command: "generate", args: { projectId: "prj_1", sceneId: "scn_1", intentId: "intent-1", acceptPrice: null } }]);
    const failure = await m.ops.renameProject("prj_1", "Taken").catch((e: unknown) => e);
    expect(failure).toBe("That name is taken.");
    expect(m.userSentence(failure)).toBe("That name is taken.");

    const bytes = new Uint8Array([0, 255, 10]);
    await m.ops.addImageBytes("prj_1", null, bytes, "Straße plan 1.png", "paste");
    await m.ops.addFileBytes("prj_1", "a b.pdf", bytes, true);
    await m.ops.addUploadBytes("prj_1", bytes, "discussion");
    expect(fetched).toEqual([
      {
        url: "/command/add_image_bytes",
        method: "POST",
        body: bytes,
        headers: { "x-project": "prj_1", "x-scene": "", "x-from": "paste", "x-name": "Stra%C3%9Fe%20plan%201.png" },
      },
      { url: "/command/add_file_bytes", method: "POST", body: bytes, headers: { "x-project": "prj_1", "x-name": "a%20b.pdf", "x-in-project": "1" } },
      { url: "/command/add_upload_bytes", method: "POST", body: bytes, headers: { "x-project": "prj_1", "x-purpose": "discussion" } },
    ]);
  });

  it("a refused raw-byte command rejects with the answer's text", async () => {
    const fetcher = async () => new Response("That file is 30 MB; the limit is 25 MB", { status: 400 });
    enterShell(async () => "null", fetcher as unknown as typeof fetch);
    const m = await import("../../src/commands");
    await expect(m.ops.addUploadBytes("prj_1", new Uint8Array(1), "reference")).rejects.toBe("That file is 30 MB; the limit is 25 MB");
  });

  it("listens to the window event app-event and stops when unsubscribed", async () => {
    const w = enterShell(async () => "null");
    const { listen: listenEvents } = await import("../../src/cache");
    const seen: unknown[] = [];
    const stop = await listenEvents((e) => seen.push(e));
    w.__quorvellaDeliver([["app-event", { type: "notice", seq: 1 }], ["check-updates", {}], ["app-event", { type: "notice", seq: 2 }]]);
    stop();
    w.__quorvellaDeliver([["app-event", { type: "notice", seq: 3 }]]);
    expect(seen).toEqual([{ type: "notice", seq: 1 }, { type: "notice", seq: 2 }]);
  });

  it("the shell defines every member the page calls", () => {
    const bridge = shellWindow(async () => "null", fetch).quorvellaShell as unknown as Record<string, unknown>;
    expect(Object.keys(bridge).sort()).toEqual([...SHELL_MEMBERS].sort());
    expect(Object.keys(bridge.dialogs as object).sort()).toEqual([...SHELL_DIALOGS].sort());
    expect(Object.isFrozen(bridge)).toBe(true);
  });
});
