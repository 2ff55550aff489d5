import { describe, expect, it } from "vitest";
import { validLimit } from "../../src/settings";
import { keyStatus, modelLabel, preferredModel, readyProviders, usageLine, type Routing } from "../../src/settings/texts";

const MODELS = [
  { provider: "google", models: [{ id: "gemini-3.8-pro", input: ["text", "image"] }, { id: "gemini-3.8-flash", input: ["text", "image"] }] },
  { provider: "openai", models: [{ id: "text-only", input: ["text"] }, { id: "gpt-6", input: ["text", "image"] }] },
];

describe("Settings", () => {
  it("saves only a finite decimal of 0 or more", () => {
    const cases: [string, boolean][] = [["2.5", true], [" 0 ", true], ["0.", true], [".5", true], ["1e3", true], ["abc", false], ["", false], ["Infinity", false], ["1e999", false], ["-1", false], ["NaN", false], ["0x10", false]];
    for (const [text, ok] of cases) expect(validLimit(text), text).toBe(ok);
  });

  it("offers the ready studio providers, and none from settings whose providers aren't a list", () => {
    const cases: [unknown, string[]][] = [
      [[{ id: "fal", ready: true }, { id: "magnific", ready: false }, { id: "x", ready: true }], ["fal", "x"]],
      // The studio's policy as a map of switches, as a server may send it, crashed the settings.
      [{ fal: true, magnific: true }, []],
      [{}, []],
      [undefined, []],
      [[null, 3, { ready: true }, { id: "fal", ready: "yes" }], []],
    ];
    for (const [providers, ids] of cases) {
      const routing = { studio: { providers, active: null } } as unknown as Routing;
      expect(readyProviders(routing).map((p) => p.id), JSON.stringify(providers)).toEqual(ids);
    }
    expect(readyProviders(null)).toEqual([]);
  });

  it("chooses a provider's first picture model, Gemini's own when listed", () => {
    expect([preferredModel(MODELS, "google"), preferredModel(MODELS, "openai"), preferredModel(MODELS, "anthropic")]).toEqual(["gemini-3.8-flash", "gpt-6", null]);
  });

  it("says the key's state and the month's use", () => {
    const m = { provider: "google", modelId: "gemini-3.8-flash", hasKey: false, keychainRefused: false };
    expect(keyStatus(m)).toBe("Add a Gemini API key to use gemini-3.8-flash. The assistant will explain this if you try to send before adding one.");
    expect(keyStatus({ ...m, provider: "openai" })).toMatch(/^Add an OpenAI API key/);
    expect(keyStatus({ ...m, hasKey: true })).toBe("Gemini API key saved in the keyring.");
    expect(keyStatus({ ...m, keychainRefused: true })).toBe("The keyring didn't let Quorvella read the Gemini API key. Allow access, then restart the app or save the key again.");
    expect(usageLine({ usedUsd: 0.4213, budgetUsd: 0 })).toBe("Estimated API use this month: $0.421 (no limit).");
    expect(usageLine({ usedUsd: 1, budgetUsd: 5 })).toBe("Estimated API use this month: $1.000 of $5.00 limit.");
  });

  it("names a model once when its name is its id", () => {
    expect(modelLabel({ id: "claude-sonnet-5", name: "Claude Sonnet 5" })).toBe("Claude Sonnet 5 · claude-sonnet-5");
    expect(modelLabel({ id: "x", name: "x" })).toBe("x");
    expect(modelLabel({ id: "x", name: null })).toBe("x");
  });
});
