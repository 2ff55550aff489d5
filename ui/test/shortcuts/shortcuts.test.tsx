import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { APP, SHEET, ShortcutSheet, WORK, find, type KeyLike } from "../../src/shortcuts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const key = (k: string, code: string, mods: string = ""): KeyLike => ({
  key: k,
  code,
  metaKey: mods.includes("meta"),
  ctrlKey: mods.includes("ctrl"),
  altKey: mods.includes("alt"),
  shiftKey: mods.includes("shift"),
});

describe("find", () => {
  it.each([
    ["⌘ on the key labelled Z, Russian layout", WORK, key("я", "KeyZ", "ctrl"), "undo"],
    ["Meta+Z", WORK, key("z", "KeyZ", "meta"), "undo"],
    ["⇧⌘Z", WORK, key("Z", "KeyZ", "ctrl shift"), "redo"],
    ["⇧1 giving !", WORK, key("!", "Digit1", "shift"), "fit"],
    ["⇧1 giving another character", WORK, key("§", "Digit1", "shift"), "fit"],
    ["⌥⌘\\", WORK, key("«", "Backslash", "meta alt"), "cursors"],
    ["⌘/", WORK, key("/", "Slash", "ctrl"), "shortcuts"],
    ["⌘+", WORK, key("+", "Equal", "ctrl shift"), "zoom-in"],
    ["⇧'", WORK, key('"', "Quote", "shift"), "dot-grid"],
    ["⌃⌥T", WORK, key("†", "KeyT", "ctrl alt"), "tidy"],
    ["⇧ arrow", WORK, key("ArrowLeft", "ArrowLeft", "shift"), "nudge"],
    ["bare L", WORK, key("l", "KeyL"), "like"],
    ["Escape with Shift", WORK, key("Escape", "Escape", "shift"), "escape"],
    ["Space", WORK, key(" ", "Space"), "pan"],
    ["Numpad3 with ⌘", APP, key("3", "Numpad3", "ctrl"), "tab"],
    ["⌘\\", APP, key("\\", "Backslash", "ctrl"), "left-panel"],
    ["⌘,", APP, key(",", "Comma", "meta"), "settings"],
    ["⇧⌘N", APP, key("N", "KeyN", "meta shift"), "new-dev-chat"],
  ])("%s", (_what, table, event, id) => expect(find(table, event)?.id).toBe(id));

  it.each([
    ["⌥⌘\\ is not the left panel", APP, key("\\", "Backslash", "ctrl alt")],
    ["L with Shift is no like", WORK, key("L", "KeyL", "shift")],
    ["⌥⌘Z is no undo", WORK, key("z", "KeyZ", "ctrl alt")],
    ["⇧⌘3 is no tab", APP, key("#", "Digit3", "ctrl shift")],
  ])("%s", (_what, table, event) => expect(find(table, event)?.id).toBeUndefined());
});

describe("the sheet", () => {
  it("lists every entry on the sheet once, with the entries' own keys and labels", () => {
    const all = new Map([...WORK, ...APP].map((s) => [s.id, s]));
    const rows = SHEET.flatMap((g) => g.rows.map((r) => ({ ...r, group: g.group })));
    expect(rows.flatMap((r) => r.ids).sort()).toEqual([...all.values()].filter((s) => s.sheet).map((s) => s.id).sort());
    for (const r of rows) {
      const entries = r.ids.map((id) => all.get(id)!);
      expect(entries.every((e) => e.group === r.group), r.label).toBe(true);
      expect(r.keys).toBe(entries.map((e) => e.keys).join(r.ids[0] === "copy" ? " " : " · "));
      if (r.ids.length === 1) expect(r.label).toBe(entries[0]!.label);
    }
    expect(rows.find((r) => r.ids[0] === "copy")?.keys).toBe("⌘C ⌘X ⌘V ⌘D");
    expect(rows.find((r) => r.ids[0] === "tab")?.keys).toBe("⌘1–9 · ⌘W · ⇧⌘T");
  });

  it("closes on ⌘/ again before any other handler, on Escape and on a press outside", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    const onClose = vi.fn();
    const later = vi.fn();
    window.addEventListener("keydown", later);
    await act(async () => root.render(<ShortcutSheet onClose={onClose} />));
    expect(document.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("Shortcuts");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "/", code: "Slash", ctrlKey: true }));
    expect([onClose.mock.calls.length, later.mock.calls.length]).toEqual([1, 0]);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape" }));
    document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    expect(onClose).toHaveBeenCalledTimes(3);
    act(() => root.unmount());
    window.removeEventListener("keydown", later);
  });
});
