import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AssistantPanel } from "../../src/assistant";
import { resetBackend } from "../../src/commands/backend";
import { useUi } from "../../src/ui";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A film of its own per test: the query cache outlives a test.
let n = 0;
let film = "";
const chat = (id: string) => ({ id, project_id: film, kind: "chat", title: "", branched_from: null, created_at: "", updated_at: "" });
const ANSWERS: Record<string, unknown> = {
  project_access: { development: false, owner: null, role: "owner" },
  chat_work: [],
  assistant_busy: [],
  list_runs: [],
  list_scenes: [],
};

let asked: string[];
let messages: { answer: (m: unknown[]) => void }[];
let box: HTMLDivElement;
let root: Root;

beforeEach(async () => {
  film = "prj_" + ++n;
  asked = [];
  messages = [];
  resetBackend({
    invoke: async (command) => {
      asked.push(command);
      if (command === "list_chats") return [chat("cht_1")];
      if (command === "create_chat") return chat("cht_2");
      // The open chat's messages come when the test lets them.
      if (command === "messages") return new Promise((answer) => messages.push({ answer }));
      return structuredClone(ANSWERS[command] ?? null);
    },
    invokeBytes: async () => null,
    listen: async () => () => {},
  });
  useUi.getState().open(film);
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
  await act(async () => root.render(<AssistantPanel film={film} />));
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
  resetBackend();
});

describe("a new chat", () => {
  it("is not made while the open chat's messages are still read, when that chat is empty", async () => {
    expect(useUi.getState().chatId).toBe("cht_1");
    await act(async () => void box.querySelector<HTMLButtonElement>("[aria-label='New chat']")!.click());
    expect(asked).not.toContain("create_chat");
    await act(async () => messages.forEach((m) => m.answer([])));
    await act(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(asked).not.toContain("create_chat");
    expect(useUi.getState().chatId).toBe("cht_1");
    expect(document.activeElement).toBe(box.querySelector("[data-assistant-composer] textarea"));
  });

  it("is made once the open chat's messages show it isn't empty", async () => {
    await act(async () => void box.querySelector<HTMLButtonElement>("[aria-label='New chat']")!.click());
    await act(async () => messages.forEach((m) => m.answer([{ id: "msg_1", role: "user", body: [{ type: "text", text: "Hi" }], created_at: "" }])));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(asked.filter((c) => c === "create_chat")).toHaveLength(1);
    expect(useUi.getState().chatId).toBe("cht_2");
  });
});
