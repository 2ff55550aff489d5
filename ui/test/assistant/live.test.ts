import { describe, expect, it } from "vitest";
import { IDLE, Stream, seed, step, type Live, type Turn } from "../../src/assistant/live";
import { Blocks, markdown } from "../../src/assistant/markdown";
import { chatName, screenSentence, type Chat } from "../../src/assistant/texts";

const e = (type: string, fields: Record<string, unknown> = {}) => ({ type, chat_id: "conv_a", ...fields });
const stepEvent = (id: string, state: string) => e("assistant_step", { turn_id: "turn_1", step_id: id, icon: "i", title: "Step " + id, detail: null, state });

function run(events: ReturnType<typeof e>[], ended: Turn[] = [], at = (i: number) => 1000 + i * 1000): Live {
  return events.reduce<Live>((live, ev, i) => step(live, ev, at(i), "msg_1", (t) => ended.push(t)), IDLE);
}

describe("the live turn", () => {
  it("ends a turn: running steps done or failed by the outcome, its seconds rounded and at least 1", () => {
    for (const [outcome, expected] of [["done", "done"], ["failed", "failed"], ["interrupted", "failed"]] as const) {
      const ended: Turn[] = [];
      const live = run([e("assistant_state", { state: "starting" }), stepEvent("a", "done"), stepEvent("b", "running"), e("turn_ended", { outcome })], ended);
      expect(live).toEqual(IDLE);
      expect(ended).toEqual([
        { id: "turn_1", after: "msg_1", seconds: 3, open: false, steps: [expect.objectContaining({ id: "a", state: "done" }), expect.objectContaining({ id: "b", state: expected })] },
      ]);
    }
    const quick: Turn[] = [];
    run([e("assistant_state", { state: "starting" }), stepEvent("a", "running"), e("turn_ended", { outcome: "done" })], quick, () => 5);
    expect(quick[0]!.seconds).toBe(1);
  });

  it("replaces a step by its id, and the first text clears the activity and says Writing", () => {
    const live = run([e("assistant_state", { state: "streaming" }), e("assistant_activity", { text: "Reading the Brief" }), stepEvent("a", "running"), stepEvent("a", "done")]);
    expect([live.busy, live.activity, live.writing, live.steps.map((s) => s.state)]).toEqual([true, "Reading the Brief", false, ["done"]]);
    const writing = step(live, e("assistant_delta", { text: "Hi" }), 0, null);
    expect([writing.activity, writing.writing]).toEqual([null, true]);
  });

  it("goes idle when a send is refused while it is prepared", () => {
    expect(run([e("assistant_state", { state: "starting" }), e("assistant_state", { state: "idle" })])).toEqual(IDLE);
  });

  it("seeds the steps from the last open turn when the chat is busy", () => {
    const turns: Turn[] = [
      { id: "t1", after: "m1", seconds: 4, open: false, steps: [] },
      { id: "t2", after: "m3", seconds: 2, open: true, steps: [{ id: "s", icon: "i", title: "Look", detail: null, state: "running" }] },
    ];
    const live = seed(true, turns, 10_000);
    expect([live.busy, live.turnId, live.after, live.started, live.steps.length]).toEqual([true, "t2", "m3", 8_000, 1]);
    expect(seed(false, turns, 0)).toEqual(IDLE);
  });

  it("joins every delta of one frame into one change", () => {
    const frames: (() => void)[] = [];
    const stream = new Stream((f) => frames.push(f));
    let changes = 0;
    stream.subscribe(() => changes++);
    for (let i = 0; i < 500; i++) stream.push("x");
    expect([frames.length, changes, stream.text()]).toEqual([1, 0, ""]);
    frames.shift()!();
    expect([changes, stream.text().length]).toEqual([1, 500]);
    stream.push("y");
    stream.clear();
    frames.shift()!();
    expect([changes, stream.text()]).toEqual([2, ""]);
  });
});

describe("the assistant's words", () => {
  it("names chats without a title by what they are", () => {
    const chat = (id: string, more: Partial<Chat> = {}): Chat => ({ id, project_id: "p", kind: "chat", title: "", branched_from: null, created_at: "", updated_at: "", ...more });
    const parent = chat("a", { title: "Shots" });
    const all = [parent, chat("b", { branched_from: "a" }), chat("c", { branched_from: "gone" }), chat("d", { kind: "development" }), chat("e")];
    expect(all.map((c) => chatName(c, all))).toEqual(["Shots", "Branch of Shots", "Branch of a chat", "New development chat", "New chat"]);
  });

  it("says where the user is", () => {
    const cases: [Parameters<typeof screenSentence>[0], string][] = [
      [{ scene: null, place: "brief", selected: [] }, "the Film tab, on the Brief"],
      [{ scene: null, place: "film-canvas", selected: [] }, "the Film tab, on the film canvas"],
      [{ scene: "S02 The harbour at dusk", place: "video", selected: ["v3 selected", "frame 48"] }, "S02 The harbour at dusk open, on its Video tab; v3 selected; frame 48"],
      [{ scene: "S01", place: "canvas", selected: ["2 pictures selected"] }, "S01 open, on its canvas; 2 pictures selected"],
      [{ scene: "S01", place: "pictures", selected: [] }, "S01 open"],
    ];
    for (const [screen, sentence] of cases) expect(screenSentence(screen)).toBe(sentence);
  });

  it("shows the model's HTML as text and keeps links from going anywhere", () => {
    const html = markdown('Look <img src=x onerror="alert(1)"> here [a](javascript:alert(1)) and [b](https://example.com/x) **bold**');
    expect(html).not.toMatch(/<img|href=/);
    expect(html).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
    expect(html).toContain("[a](javascript:alert(1))");
    expect(html).toContain('<a data-link title="https://example.com/x">b</a>');
    expect(html).toContain("<strong>bold</strong>");
    expect(markdown("![p](https://example.com/p.png)")).not.toContain("<img");
  });
});

describe("streamed blocks", () => {
  // Whatever the pieces the text arrives in, it is cut the same way; a fence stays whole.
  const cases: [string, string[], string][] = [
    ["One.\n\nTwo.\n\nThr", ["One.\n\n", "Two.\n\n"], "Thr"],
    ["No break yet", [], "No break yet"],
    ["Intro\n\n```\na\n\nb\n```\n\nAfter", ["Intro\n\n", "```\na\n\nb\n```\n\n"], "After"],
    ["Intro\n\n```\nstill\n\nopen", ["Intro\n\n"], "```\nstill\n\nopen"],
  ];
  it.each(cases)("%j", (text, done, open) => {
    for (const size of [1, 3, 7, text.length]) {
      const b = new Blocks();
      let got: readonly [readonly string[], string] = [[], ""];
      for (let i = 0; i < text.length; i += size) got = b.of(text.slice(0, i + size));
      expect([...got[0]], `in pieces of ${size}`).toEqual(done);
      expect(got[1]).toBe(open);
      expect(got[0].join("") + got[1]).toBe(text);
    }
  });

  it("starts again when the text is cleared or replaced", () => {
    const b = new Blocks();
    b.of("Old.\n\nText");
    expect(b.of("")).toEqual([[], ""]);
    expect(b.of("New.\n\nx")).toEqual([["New.\n\n"], "x"]);
  });
});
