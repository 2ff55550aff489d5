import { describe, expect, it } from "vitest";
import catalogue from "../../../tests/gen/data/catalogue_page.json";
import {
  kept, listed, modeOf, moveReference, normalise, place, price, setsAside, since, spell, summary, validate,
  type VideoModel, type VideoSettings,
} from "../../src/video/rules";

const rows = (catalogue as unknown as VideoModel[]).filter((m) => m.media === "video");
const model = (id: string) => rows.find((m) => m.id === id)!;
// A model that makes videos from a prompt alone.
const T2V: VideoModel = {
  ...model("kling-4"),
  id: "t2v-only",
  label: "Plain T2V",
  video: { modes: { t2v: { aspects: ["16:9", "9:16"], audio: "none" } }, durations: [5, 10], default_duration: 5 },
  price: { per_second: { "1080p": { base: 0.1, sound: 0.2 } } },
};
const ref = (n: number) => ({ id: "r_" + n, source: "img:" + n, kind: "plain" });
const refs = (n: number) => Array.from({ length: n }, (_, i) => ref(i + 1));
const s = (more: Partial<VideoSettings> = {}, video: Partial<VideoSettings["video"]> = {}): VideoSettings => ({
  prompt: "a boat at dawn", model_id: "kling-4", aspect: "16:9", count: 1, references: [], resolution: null,
  ...more,
  video: { start: null, end: null, duration: 5, sound: true, ...video },
});
const START = ref(100);
const END = ref(101);

describe("validation, first failure wins", () => {
  it.each<[string, VideoModel, VideoSettings, string | null]>([
    ["no rules", { ...model("kling-4"), video: null }, s(), "Kling 4.0 has no video rules"],
    ["a long prompt before a bad count", model("kling-3-pro"), s({ prompt: "x".repeat(2501), count: 9 }), "Kling 3.0 Pro reads up to 2500 characters; this prompt has 2501"],
    ["count", model("kling-4"), s({ count: 5, resolution: "4K" }), "Kling 4.0 makes 1-4 videos at a time"],
    ["resolution", model("kling-4"), s({ resolution: "4K" }, { duration: 99 }), "Kling 4.0 doesn't offer 4K; it offers 720p, 1080p"],
    ["duration", model("kling-4"), s({}, { duration: 2 }), "Kling 4.0 makes videos 3-30 seconds long"],
    ["too long at 2160p", model("ltx-2.5-fast"), s({ resolution: "2160p" }, { duration: 12 }), "LTX-2.5 Fast makes 2160p videos up to 10 seconds long"],
    ["too many references", model("kling-3-pro"), s({ references: refs(5) }), "Kling 3.0 Pro takes at most 4 references; this has 5"],
    ["a Start on t2v only", T2V, s({}, { start: START }), "Plain T2V takes no Start or End"],
    ["references on t2v only", T2V, s({ references: refs(1) }), "Plain T2V takes no references"],
    ["a prompt alone on Vidu Q4", model("vidu-q4"), s({ model_id: "vidu-q4" }), "Add a Start or a reference"],
    ["a Start with references where they go apart", model("seedance-2"), s({ references: refs(2) }, { start: START }), "Seedance 2.0 takes a Start or references, not both"],
    ["an End with references on Vidu Q4", model("vidu-q4"), s({ references: refs(1) }, { end: END }), "Vidu Q4 takes no End"],
    ["an End without a Start", model("kling-3-pro"), s({}, { end: END }), "Add a Start to use an End"],
    ["references without a Start", model("kling-3-pro"), s({ references: refs(2) }), "Add a Start to use references"],
    ["Kling 4.0's frames count toward its 10", model("kling-4"), s({ references: refs(9) }, { start: START, end: END }), "Kling 4.0 takes at most 10 pictures, Start and End included; this has 11"],
    ["9 and a Start fit Kling 4.0", model("kling-4"), s({ references: refs(9) }, { start: START }), null],
    ["an aspect the mode lacks", model("kling-4"), s({ aspect: "4:3" }), "Kling 4.0 doesn't offer 4:3; it offers 16:9, 9:16, 1:1, 21:9"],
    ["auto and adaptive are not listed", model("wan-3"), s({ aspect: "21:9" }), "Wan 3.0 doesn't offer 21:9; it offers 16:9, 4:3, 1:1, 3:4, 9:16"],
    ["a Start frees the aspect", model("kling-4"), s({ aspect: "4:3" }, { start: START }), null],
  ])("%s", (_, m, settings, want) => expect(validate(m, settings)).toBe(want));

  it("every catalogue row accepts its own defaults with a Start", () => {
    for (const m of rows) {
      const v = m.video!;
      const settings = s({ model_id: m.id, aspect: m.aspects[0] ?? "16:9" }, { start: START, duration: v.default_duration });
      expect(validate(m, settings), m.id).toBeNull();
    }
  });
});

describe("modes", () => {
  it.each<[string, VideoSettings, string | null]>([
    ["kling-4", s(), "t2v"],
    ["kling-4", s({}, { start: START }), "i2v"],
    ["kling-4", s({ references: refs(1) }), "r2v"],
    ["kling-3-pro", s({ references: refs(1) }), "i2v"],
    ["ltx-2.5-fast", s({ references: refs(1) }), null],
    ["vidu-q4", s(), null],
  ])("%s for %j", (id, settings, want) => expect(modeOf(model(id), settings)).toBe(want));
});

describe("prices", () => {
  // Precedence: refs_sound, refs, sound, base; audio "always", "none" or the setting's flag.
  const row = (per: Record<string, number>, audio: unknown): VideoModel => ({
    ...model("kling-o3"),
    price: { per_second: { "1080p": per } },
    video: { ...model("kling-o3").video!, modes: Object.fromEntries(Object.entries(model("kling-o3").video!.modes).map(([k, m]) => [k, { ...m, audio }])) } as VideoModel["video"],
  });
  const all = { base: 0.1, sound: 0.2, refs: 0.3, refs_sound: 0.4 };
  it.each<[string, Record<string, number>, unknown, VideoSettings, number | null]>([
    ["refs and sound", all, { flag: "a" }, s({ references: refs(1) }), 0.4 * 5],
    ["refs and sound without refs_sound", { base: 0.1, sound: 0.2, refs: 0.3 }, { flag: "a" }, s({ references: refs(1) }), 0.3 * 5],
    ["refs and sound with only sound", { base: 0.1, sound: 0.2 }, { flag: "a" }, s({ references: refs(1) }), 0.2 * 5],
    ["refs, sound off", all, { flag: "a" }, s({ references: refs(1) }, { sound: false }), 0.3 * 5],
    ["refs, sound off, no refs price", { base: 0.1, sound: 0.2 }, { flag: "a" }, s({ references: refs(1) }, { sound: false }), 0.1 * 5],
    ["sound alone", all, { flag: "a" }, s(), 0.2 * 5],
    ["sound alone, no sound price", { base: 0.1 }, { flag: "a" }, s(), 0.1 * 5],
    ["sound off", all, { flag: "a" }, s({}, { sound: false }), 0.1 * 5],
    ["audio always beats the setting", all, "always", s({}, { sound: false }), 0.2 * 5],
    ["audio none beats the setting", all, "none", s(), 0.1 * 5],
    ["times duration and count, 4 decimals", { base: 0.11111 }, "none", s({ count: 3 }, { duration: 7 }), 2.3333],
    ["nothing above 0", { base: 0 }, "none", s(), null],
    ["no row for the resolution", all, "none", s({ resolution: "720p" }), null],
  ])("%s", (_, per, audio, settings, want) => {
    const got = price(row(per, audio), settings);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 10);
  });
});

describe("the model menu's summary", () => {
  it.each([
    ["kling-4", "10 refs · Start/End · 3–30s · sound"],
    ["vidu-q4", "12 refs · Start · 3–16s · sound"],
    ["ltx-2.5-fast", "0 refs · Start/End · 6–20s · sound"],
  ])("%s", (id, want) => expect(summary(model(id))).toBe(want));
  it("says ref for one", () => expect(summary({ ...T2V, max_references: 1 })).toBe("1 ref · 5–10s"));
});

describe("normalising for a model", () => {
  it.each<[string, VideoSettings, Partial<VideoSettings> & { duration: number }, string[]]>([
    ["kling-4", s({ resolution: "4K", count: 2 }, { duration: 2 }), { resolution: null, duration: 5, count: 2 }, ["resolution", "duration"]],
    ["ltx-2.5-fast", s({ resolution: "2160p" }, { duration: 13 }), { resolution: "2160p", duration: 10 }, ["duration"]],
    ["ltx-2.5-fast", s({ resolution: "1080p" }, { duration: 13 }), { resolution: "1080p", duration: 12 }, ["duration"]],
    ["kling-3-pro", s({ aspect: "21:9", count: 4 }, { duration: 30 }), { aspect: "16:9", duration: 15 }, ["duration", "aspect"]],
    ["vidu-q4", s({ count: 4 }, { duration: 5 }), { count: 4, duration: 5 }, []],
  ])("%s from %j", (id, settings, want, changed) => {
    const out = normalise(settings, model(id));
    const { duration, ...rest } = want;
    expect(out.settings).toMatchObject(rest);
    expect(out.settings.video.duration).toBe(duration);
    expect(out.changed).toEqual(changed);
  });
});

describe("setting aside and bringing back", () => {
  it("a t2v-only model sets the Start aside and Kling 4.0 brings it back", () => {
    const withStart = s({}, { start: START });
    expect(setsAside(withStart, T2V)).toBe("Sets aside the Start frame");
    const on = place(withStart, T2V);
    expect(on.settings.video.start).toBeNull();
    expect(kept(on)).toBe("Kept: the Start frame (Plain T2V takes no Start frame)");
    const back = place(on.settings, model("kling-4"), on.aside);
    expect(back.settings.video.start).toEqual(START);
    expect(back.aside.start).toBeNull();
  });
  it("keeps the surplus beyond what fits, counting Start and End where they count", () => {
    const p = place(s({ references: refs(10) }, { start: START, end: END }), model("kling-4"));
    expect(p.settings.references.map((r) => r.id)).toEqual(refs(8).map((r) => r.id));
    expect(listed(p.out)).toBe("2 references");
    const all = place(s({ references: refs(3) }, { start: START, end: END }), model("ltx-2.5-fast"));
    expect(listed(all.out)).toBe("3 references");
    expect(place(s({ references: refs(3) }, { start: START, end: END }), T2V).out).toEqual({ start: START, end: END, references: refs(3) });
    expect(listed({ start: START, end: END, references: refs(1) })).toBe("the Start frame, the End frame and 1 reference");
  });
  it("brings back Start, End, then references up to what fits", () => {
    const aside = { start: START, end: END, references: refs(12) };
    const p = place(s(), model("kling-4"), aside);
    expect(p.settings.video.start).toEqual(START);
    expect(p.settings.video.end).toEqual(END);
    expect(p.settings.references).toHaveLength(8);
    expect(p.aside.references).toHaveLength(4);
  });
  it("brings no frames back beside references where the model takes them only apart", () => {
    const p = place(s({ references: refs(2) }), model("seedance-2"), { start: START, end: null, references: [] });
    expect(p.settings.video.start).toBeNull();
    expect(p.aside.start).toEqual(START);
  });
});

describe("moving references", () => {
  it("moving reference 3 before 1 renumbers @img3 and @img1 to 1 and 2", () => {
    const moved = moveReference(s({ prompt: "@img3 walks past @img1 to @img2", references: refs(3) }), 2, 0);
    expect(moved.references.map((r) => r.id)).toEqual(["r_3", "r_1", "r_2"]);
    expect(moved.prompt).toBe("@img1 walks past @img2 to @img3");
  });
});

describe("spelled-out labels", () => {
  it.each([
    ["Add a Start to use an End", "Add a Start frame to use an End frame"],
    ["Start frame", "Start frame"],
    ["Swap Start and End", "Swap Start frame and End frame"],
  ])("%s", (text, want) => expect(spell(text)).toBe(want));
});

describe("a making run's time", () => {
  it("counts from its start as either side writes it, and says nothing of a start that doesn't read", () => {
    const now = Date.parse("2026-05-01T10:01:05Z");
    const cases: [string, string][] = [
      ["2026-05-01 10:00:00", "1m 5s"],
      // The server's runs come with their zone: they read "NaNm NaNs".
      ["2026-05-01T10:00:00Z", "1m 5s"],
      ["2026-05-01T10:00:00.250Z", "1m 4s"],
      ["2026-05-01T12:00:50+02:00", "15s"],
      ["2026-05-01 10:02:00", "0s"],
      ["not a time", ""],
    ];
    for (const [at, shown] of cases) expect(since(at, now), at).toBe(shown);
  });
});
