import { afterEach, describe, expect, it, vi } from "vitest";
import contract from "../../contract/commands.json";
import { MockCore, type MockEvent } from "../../src/mock";
import { misfit } from "../shape";

const OWN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const SHARED = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8";
const EVENTS = (contract as { events: Record<string, unknown> }).events;

const send = (core: MockCore, chatId: string, text: string, more: Record<string, unknown> = {}) =>
  core.invoke("send_message", { chatId, text, uploads: [], batchRun: null, focusImage: null, images: null, files: null, screen: null, videos: null, ...more });

function watch(core: MockCore): MockEvent[] {
  const seen: MockEvent[] = [];
  core.listen((e) => seen.push(e));
  return seen;
}

afterEach(() => vi.useRealTimers());

describe("the mock assistant", () => {
  it("streams a simulated turn as the core's events, in their contract shapes, and records it", async () => {
    vi.useFakeTimers();
    const core = new MockCore();
    core.settings.keys.add("anthropic");
    const seen = watch(core);
    const [chat] = (await core.invoke("list_chats", { projectId: OWN })) as { id: string }[];
    expect(await send(core, chat!.id, "Ideas for S01?")).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    const types = [...new Set(seen.map((e) => e.type))];
    expect(types).toEqual(["assistant_state", "message_added", "chats_changed", "assistant_activity", "assistant_step", "assistant_delta", "context_usage", "turn_ended"]);
    for (const e of seen) {
      const { type, seq, ...fields } = e;
      expect(misfit(fields, EVENTS[type], type), type).toBe("");
      expect(typeof seq).toBe("number");
    }
    expect(seen.filter((e) => e.type === "assistant_state").map((e) => e.state)).toEqual(["starting", "streaming", "idle"]);
    const deltas = seen.filter((e) => e.type === "assistant_delta").map((e) => e.text).join("");
    const messages = (await core.invoke("messages", { chatId: chat!.id })) as { role: string; body: { text: string }[] }[];
    expect(messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(messages[1]!.body[0]!.text).toBe(deltas);
    const [turn] = (await core.invoke("chat_work", { chatId: chat!.id })) as { open: boolean; seconds: number; steps: { state: string }[] }[];
    expect([turn!.open, turn!.seconds >= 1, turn!.steps.map((s) => s.state)]).toEqual([false, true, ["done"]]);
    expect(await core.invoke("assistant_busy", {})).toEqual([]);
  });

  it("refuses sends, retries and stops with the core's sentences", async () => {
    const core = new MockCore();
    core.settings.keys.add("anthropic");
    core.assistant.hold = true;
    const [chat] = (await core.invoke("list_chats", { projectId: OWN })) as { id: string }[];
    const id = chat!.id;
    await expect(core.invoke("retry_turn", { chatId: id })).rejects.toBe("Nothing to retry");
    await expect(core.invoke("interrupt", { chatId: id })).rejects.toBe("no assistant running");
    await expect(send(core, id, "   ")).rejects.toBe("empty message");
    await expect(send(core, id, "  ", { images: ["img_1"] })).resolves.toBeNull();
    await expect(send(core, id, "Again")).rejects.toBe("The assistant is answering. Press Stop to interrupt.");
    await core.invoke("interrupt", { chatId: id });
    core.settings.keys.delete("anthropic");
    await expect(send(core, id, "Again")).rejects.toBe(
      "No Anthropic API key for claude-fable-5-1. Open Settings → Assistant, add an Anthropic key, then try again.",
    );
    core.settings.refusedKeys.add("anthropic");
    await expect(send(core, id, "Again")).rejects.toBe(
      "The keyring didn't let Quorvella read the Anthropic API key. Allow access, then restart the app or save the key again.",
    );
    core.work.settings.agent_api_budget_usd = "0.25";
    await expect(send(core, id, "Again")).rejects.toBe("The monthly assistant API estimate has reached $0.25. Open Settings → Assistant to increase its limit.");
    await expect(send(core, "conv_gone", "Hi")).rejects.toBe("That chat no longer exists");
  });

  it("keeps chats as the core does: one made for an editor, none for a viewer, names normalised, branches copied", async () => {
    const core = new MockCore();
    core.settings.keys.add("anthropic");
    expect(await core.invoke("list_chats", { projectId: SHARED })).toEqual([]);
    await expect(core.invoke("create_chat", { projectId: SHARED, kind: "chat" })).rejects.toBe("You can view this film");
    const first = (await core.invoke("list_chats", { projectId: OWN })) as { id: string }[];
    expect(await core.invoke("list_chats", { projectId: OWN })).toEqual(first);
    await expect(core.invoke("create_chat", { projectId: OWN, kind: "Development" })).rejects.toBe("A chat is a chat or a development chat");
    const renamed = (await core.invoke("rename_chat", { projectId: OWN, chatId: first[0]!.id, title: "  Shot   ideas " })) as { title: string };
    expect(renamed.title).toBe("Shot ideas");
    await expect(core.invoke("rename_chat", { projectId: OWN, chatId: first[0]!.id, title: "x".repeat(81) })).rejects.toBe("Chat names are at most 80 characters");
    core.assistant.hold = true;
    await send(core, first[0]!.id, "Hello");
    core.assistant.end(first[0]!.id, "done");
    const [hello] = (await core.invoke("messages", { chatId: first[0]!.id })) as { id: string }[];
    const branch = (await core.invoke("branch_chat", { projectId: OWN, chatId: first[0]!.id, messageId: hello!.id })) as { id: string; branched_from: string };
    expect(branch.branched_from).toBe(first[0]!.id);
    const copied = (await core.invoke("messages", { chatId: branch.id })) as { role: string; body: unknown }[];
    expect(copied.map((m) => m.role)).toEqual(["user", "notice"]);
    expect(copied[1]!.body).toEqual({ kind: "branched", from: first[0]!.id, from_title: "Shot ideas" });
  });
});
