import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COMMANDS } from "../../src/commands/contract";
import { flush, heldBackend } from "../fake-backend";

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

  it("invokes the bridge by name with camelCase keys and sends bytes with their headers", async () => {
    const invoke = vi.fn(async () => "run_1");
    const invokeBytes = vi.fn(async () => []);
    window.quorvellaShell = { invoke, invokeBytes, listen: () => () => {} };
    vi.resetModules();
    const m = await import("../../src/commands");
    expect(m.IN_SHELL).toBe(true);
    await expect(m.ops.generate("prj_1", "scn_1", "intent-1")).resolves.toBe("run_1");
    expect(invoke).toHaveBeenCalledWith("generate", { projectId: "prj_1", sceneId: "scn_1", intentId: "intent-1", acceptPrice: null });

    const bytes = new Uint8Array([0, 255, 10]);
    await m.ops.addImageBytes("prj_1", null, bytes, "Straße plan 1.png", "paste");
    expect(invokeBytes).toHaveBeenLastCalledWith("add_image_bytes", bytes, {
      "x-project": "prj_1",
      "x-scene": "",
      "x-from": "paste",
      "x-name": "Stra%C3%9Fe%20plan%201.png",
    });
    await m.ops.addFileBytes("prj_1", "a b.pdf", bytes, true);
    expect(invokeBytes).toHaveBeenLastCalledWith("add_file_bytes", bytes, {
      "x-project": "prj_1",
      "x-name": "a%20b.pdf",
      "x-in-project": "1",
    });
    await m.ops.addUploadBytes("prj_1", bytes, "discussion");
    expect(invokeBytes).toHaveBeenLastCalledWith("add_upload_bytes", bytes, { "x-project": "prj_1", "x-purpose": "discussion" });
  });

  it("listens to the window event app-event", async () => {
    let handler: ((e: unknown) => void) | undefined;
    const listen = vi.fn((name: string, h: (e: unknown) => void) => {
      expect(name).toBe("app-event");
      handler = h;
      return Promise.resolve(() => {});
    });
    window.quorvellaShell = { invoke: vi.fn(), invokeBytes: vi.fn(), listen };
    vi.resetModules();
    const { listen: listenEvents } = await import("../../src/cache");
    const seen: unknown[] = [];
    await listenEvents((e) => seen.push(e));
    handler!({ type: "notice", seq: 1 });
    expect(seen).toEqual([{ type: "notice", seq: 1 }]);
  });
});
