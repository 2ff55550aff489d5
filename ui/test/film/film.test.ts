import { describe, expect, it } from "vitest";
import { getSchema } from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import { assetWord, batchSentence, deleteBody, exportedSentence, goToMatches, keyHint, reordered, splitCodeTitle, tabAliases, type Folder } from "../../src/film/texts";
import { UNDO_MAX, UndoStack } from "../../src/film/undo";
import { shownFor } from "../../src/film/FilmWindow";
import { hasModeSwitch } from "../../src/film/TabBar";
import { FILM_TAB, type Tab } from "../../src/ui";
import { sidebarRows } from "../../src/film/rows";
import { markdownParser, toMarkdown } from "../../src/film/tab/markdown";
import { documentMeta, referenceLabel } from "../../src/film/tab/texts";

const folder = (id: string, kind: string, code: string, more: Partial<Folder> = {}): Folder => ({ id, kind, code, title: "", parent_id: null, position: 0, image_count: 0, ...more });

describe("the film window's sentences", () => {
  it("names what goes with a deleted scene", () => {
    const cases: [number, number, string | null][] = [
      [1, 2, "Its 1 image and 2 videos go too."],
      [0, 1, "Its 1 video goes too."],
      [1, 0, "Its 1 image goes too."],
      [3, 0, "Its 3 images go too."],
      [0, 0, null],
    ];
    for (const [images, videos, body] of cases) expect(deleteBody(images, videos), `${images} ${videos}`).toBe(body);
  });

  it("says what an export left out, on this computer", () => {
    expect(exportedSentence("Harbour", 0)).toEqual({ text: "Exported Harbour", kind: "info" });
    expect(exportedSentence("Harbour", 1)).toEqual({ text: "Exported Harbour. 1 file wasn't on this computer.", kind: "error" });
    expect(exportedSentence("Harbour", 3).text).toBe("Exported Harbour. 3 files weren't on this computer.");
  });

  it("tells a batch's end with the start of its prompt, and nothing for other states", () => {
    const long = "x".repeat(80);
    expect(batchSentence("done", long)).toBe("Batch finished: " + "x".repeat(60));
    expect(batchSentence("failed", "boats")).toBe("Batch didn't work: boats");
    expect(batchSentence("unknown", "boats")).toBe("Batch may not have worked: boats");
    expect(batchSentence("collect_failed", "boats")).toBe("Batch didn't finish: boats");
    expect(batchSentence("running", "boats")).toBeNull();
  });

  it("splits a new scene's text at the first blank and names the key's provider", () => {
    expect(splitCodeTitle("  S02   The harbour at dusk ")).toEqual({ code: "S02", title: "The harbour at dusk" });
    expect(splitCodeTitle("S03")).toEqual({ code: "S03", title: "" });
    expect(keyHint("openai")).toBe("Add an OpenAI API key for the assistant.");
    expect(keyHint("anthropic")).toBe("Add an Anthropic API key for the assistant.");
    expect(keyHint("google")).toBe("Add a Gemini API key for the assistant.");
  });
});

describe("the film's folders", () => {
  const all = [
    folder("s1", "scene", "S01", { title: "Opening", position: 0 }),
    folder("s2", "scene", "S02", { title: "Harbour", position: 1 }),
    folder("k", "character", "Characters"),
    folder("a", "asset", "Mira", { parent_id: "k", image_count: 2 }),
    folder("v", "variant", "Coat", { parent_id: "a", image_count: 3 }),
  ];

  it("open a variant as its asset and find no variants in Go to", () => {
    expect(tabAliases(all)).toEqual({ v: "a" });
    expect(goToMatches(all, "HARB").map((f) => f.id)).toEqual(["s2"]);
    expect(goToMatches(all, "co")).toEqual([]);
    expect(goToMatches(all, "").map((f) => f.id)).toEqual(["s1", "s2", "k", "a"]);
  });

  it("lay out the sidebar: kinds open, scenes closed but the active one, assets counting their variants", () => {
    const rows = sidebarRows(all, { closed: [], open: {} }, "s2", null);
    expect(rows.map((r) => r.key)).toEqual(["head:development", "film", "head:pre", "k", "a", "head:production", "s1", "s2", "s2:images", "s2:video"]);
    expect(rows.find((r) => r.key === "a")).toMatchObject({ count: 5 });
    const closed = sidebarRows(all, { closed: ["production"], open: { k: false } }, "a", "pre");
    expect(closed.map((r) => r.key)).toEqual(["head:development", "film", "head:pre", "new:pre", "k", "a", "head:production"]);
    // Making an asset opens a closed kind and puts the name field first inside it.
    const making = sidebarRows(all, { closed: [], open: { k: false } }, null, { kind: "k" });
    expect(making.map((r) => r.key).slice(2, 6)).toEqual(["head:pre", "k", "new:k", "a"]);
  });

  it("names one asset of a kind", () => {
    expect(assetWord(folder("k", "character", "Characters"))).toBe("character");
    expect(assetWord(folder("k", "k_vehicles", "Vehicles"))).toBe("Vehicle");
    expect(assetWord(folder("k", "k_gas", "Gas"))).toBe("Gas");
    expect(assetWord(folder("k", "k_glass", "Glass"))).toBe("Glass");
  });

  it("reorder above or below a row's middle", () => {
    expect(reordered(["a", "b", "c", "d"], "a", "c", true)).toEqual(["b", "c", "a", "d"]);
    expect(reordered(["a", "b", "c", "d"], "d", "b", false)).toEqual(["a", "d", "b", "c"]);
    expect(reordered(["a", "b"], "a", "a", true)).toEqual(["a", "b"]);
  });
});

describe("the tab view", () => {
  const all = [folder("s1", "scene", "S01"), folder("k", "vehicles", "Vehicles"), folder("a", "asset", "Van", { parent_id: "k" })];
  it("follows the tab: the Film tab or its canvas, video, a kind's canvas, Generate, or nothing", () => {
    const cases: [Tab | undefined, string, boolean][] = [
      [{ sceneId: FILM_TAB, liked: false }, "film", true],
      [{ sceneId: FILM_TAB, liked: false, canvas: true }, "canvas", true],
      [{ sceneId: "s1", liked: false, media: "video" }, "video", false],
      [{ sceneId: "k", liked: false }, "canvas", false],
      [{ sceneId: "s1", liked: false }, "generate", true],
      [{ sceneId: "a", liked: false, canvas: true }, "canvas", true],
      [undefined, "none", false],
    ];
    for (const [tab, shown, mode] of cases) {
      expect(shownFor(tab, all), JSON.stringify(tab)).toBe(shown);
      expect(hasModeSwitch(tab, all), JSON.stringify(tab)).toBe(mode);
    }
  });
});

describe("the page's undo stack", () => {
  it("undoes and redoes in order, forgets redo on a new entry and keeps the newest fifty", async () => {
    const log: string[] = [];
    const s = new UndoStack();
    const entry = (n: number) => ({ undo: () => void log.push("undo " + n), redo: () => void log.push("redo " + n) });
    for (let i = 1; i <= UNDO_MAX + 2; i++) s.push(entry(i));
    expect(s.sizes).toEqual({ undo: UNDO_MAX, redo: 0 });
    await s.undo();
    await s.undo();
    await s.redo();
    expect(log).toEqual(["undo 52", "undo 51", "redo 51"]);
    s.push(entry(99));
    expect(await s.redo()).toBe(false);
    for (let i = 0; i < UNDO_MAX; i++) await s.undo();
    expect(log.at(-1)).toBe("undo 3");
    expect(await s.undo()).toBe(false);
  });
});

describe("the Brief's Markdown", () => {
  const schema = getSchema([StarterKit]);
  const parse = markdownParser(schema);
  it("reads and writes headings, marks, lists, quotes and code unchanged", () => {
    const text = "# Harbour Lights\n\n## Look\n\nA **bold** and *quiet* film, see [notes](https://example.com).\n\n- Mira\n- The keeper\n\n1. Dusk\n2. Night\n\n> A line\n\n```\ncode\n```";
    expect(toMarkdown(parse.parse(text))).toBe(text);
  });
  it("keeps the words of markup the editor has no place for", () => {
    expect(toMarkdown(parse.parse("A ![still](a.png) frame <b>x</b>"))).toBe("A  frame <b>x</b>");
  });
});

describe("the Film tab's rows", () => {
  it("describes documents and labels references", () => {
    expect(documentMeta({ kind: "pdf", pages: 12, has_text: true })).toBe("12 pages");
    expect(documentMeta({ kind: "sheet", pages: null, has_text: true })).toBe("Spreadsheet");
    expect(documentMeta({ kind: "pdf", pages: 3, has_text: false })).toBe("No text found");
    expect(referenceLabel({ kind: "look", label: "Looks / Night blue" })).toBe("Look · Night blue");
    expect(referenceLabel({ kind: "added", label: null })).toBe("Added");
  });
});
