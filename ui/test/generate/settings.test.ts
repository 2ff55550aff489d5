import { describe, expect, it } from "vitest";
import catalogue from "../../../tests/gen/data/catalogue_page.json";
import { counter, fileName, menuLine, normalise, shownBlocker, type GenSettings, type ModelRow } from "../../src/generate/settings";
import { renumberTokens } from "../../src/generate/tokens";

const rows = catalogue as unknown as ModelRow[];
const model = (id: string) => rows.find((m) => m.id === id)!;
const refs = (n: number) => Array.from({ length: n }, (_, i) => ({ id: "r" + i, source: "img:" + i }));
const base = (more: Partial<GenSettings> = {}): GenSettings => ({ prompt: "a boat", model_id: "nano-banana-2", aspect: "auto", count: 4, references: refs(2), resolution: "0.5K", ...more });

describe("keeping settings valid for a model", () => {
  it.each([
    ["seedream-4.5", base(), { resolution: "2K", aspect: "16:9", count: 4 }, ["resolution", "aspect"]],
    ["flux-3", base(), { resolution: "1K", aspect: "auto", count: 1 }, ["resolution", "count"]],
    // "auto" without references is no aspect of its own.
    ["flux-3", base({ references: [], resolution: "2K" }), { resolution: "2K", aspect: "16:9", count: 1 }, ["aspect", "count"]],
    // The largest offered resolution not above the one asked for.
    ["seedream-5-pro", base({ resolution: "4K", aspect: "1:1" }), { resolution: "2K", aspect: "1:1", count: 4 }, ["resolution"]],
    ["nano-banana-2", base({ resolution: "2K", aspect: "21:9" }), { resolution: "2K", aspect: "21:9", count: 4 }, []],
  ])("%s from %j", (id, s, want, changed) => {
    const out = normalise(s, model(id));
    expect({ resolution: out.settings.resolution, aspect: out.settings.aspect, count: out.settings.count }).toEqual(want);
    expect(out.changed).toEqual(changed);
  });
});

describe("the prompt's limits", () => {
  const seedream = model("seedream-4.5");
  it("blocks a prompt past the model's maximum before anything else", () => {
    const b = shownBlocker("x".repeat(5000), seedream, { blocker: { kind: "setup", text: "Add your key in Settings", index: null, keep: null }, resolution: "2K", est_cost_usd: null }, { wait: false, text: "" }, "s");
    expect(b?.text).toBe("Seedream 4.5 reads up to 4,000 characters");
  });
  it.each([
    [10, "10 / 3,000", null],
    [3001, "3,001 / 4,000", "Long prompts lose detail on Seedream 4.5"],
  ])("%i characters count as %s", (n, text, tip) => {
    expect(counter("é".repeat(n), seedream)).toMatchObject({ text, tip });
  });
  it("counts characters, not UTF-16 units", () => expect(counter("🙂🙂", seedream).text).toBe("2 / 3,000"));
});

describe("the blocker shown", () => {
  const m = model("nano-banana-2");
  const empty = { blocker: { kind: "empty", text: "", index: null, keep: null }, resolution: "1K", est_cost_usd: 0.32 };
  it.each([
    ["an empty blocker with text in the prompt", "boat", empty, { wait: false, text: "" }, "s", null],
    ["an empty blocker with an empty prompt", "", empty, { wait: false, text: "" }, "s", "empty"],
    ["the gate after the check", "boat", null, { wait: true, text: "Saving your last changes…" }, "s", "wait"],
    ["no scene last", "boat", null, { wait: false, text: "" }, null, "scene"],
  ])("%s", (_, prompt, check, gate, scene, kind) => {
    expect(shownBlocker(prompt, m, check, gate, scene)?.kind ?? null).toBe(kind);
  });
});

describe("the model menu", () => {
  it.each([
    ["nano-banana-2", "14 refs · up to 4K · $0.06–$0.16"],
    ["seedream-4.5", "10 refs · up to 4K · $0.04"],
    ["flux-3", "10 refs · up to 4K · 1 at a time · $0.05–$0.77"],
    ["flux-2-dev", "4 refs · up to 2K · $0.012/MP"],
    ["gpt-image-2.5", "16 refs · up to 4K · $0.04–$0.10"],
  ])("%s", (id, line) => expect(menuLine(model(id), true)).toBe(line));
  it("leaves the price out when prices are not shown", () => expect(menuLine(model("seedream-4.5"), false)).toBe("10 refs · up to 4K"));
});

describe("file names of saved pictures", () => {
  const id = "img_0123456789abcdef";
  it.each([
    ["A Red/Car!!", "a-red-car-abcdef.png"],
    ["🚗🚗", "image-abcdef.png"],
    ["  --  ", "image-abcdef.png"],
    ["a".repeat(60), "a".repeat(40) + "-abcdef.png"],
  ])("%j → %s", (prompt, name) => expect(fileName(prompt, id)).toBe(name));
});

describe("reference tokens", () => {
  const ids = ["a", "b", "c"];
  it.each([
    ["moving 3 before 1", "@img1 by @img3, then @img2", ["c", "a", "b"], "@img2 by @img1, then @img3"],
    ["removing 1", "@img1 by @img3, then @img2", ["b", "c"], "img1 by @img2, then @img1"],
    ["a token past the strip and @img10", "@img4 and @img10 and @img1x", ["b", "a", "c"], "@img4 and @img10 and @img2x"],
  ])("%s", (_, prompt, after, want) => expect(renumberTokens(prompt, ids, after)).toBe(want));
});
