import { describe, expect, it } from "vitest";
import { keyLabel, keyPlatform, modifierNames } from "../../src/shortcuts/keys";
import { SHEET } from "../../src/shortcuts/table";

describe("key names", () => {
  it("are the Mac's glyphs on a Mac and Linux's names elsewhere", () => {
    const cases: [string, string, string][] = [
      ["⌘Z", "⌘Z", "Ctrl+Z"],
      ["⇧⌘Z", "⇧⌘Z", "Ctrl+Shift+Z"],
      ["⌃⌥T", "⌃⌥T", "Ctrl+Alt+T"],
      ["⌥⌘↩", "⌥⌘↩", "Ctrl+Alt+Enter"],
      ["⌥⌘\\", "⌥⌘\\", "Ctrl+Alt+\\"],
      ["⌘1–9", "⌘1–9", "Ctrl+1–9"],
      ["⌘,", "⌘,", "Ctrl+,"],
      ["⇧1", "⇧1", "Shift+1"],
      ["⌫", "⌫", "Backspace"],
      ["↩", "↩", "Enter"],
      ["⇧↩", "⇧↩", "Shift+Enter"],
      ["Arrows (⇧ ×10)", "Arrows (⇧ ×10)", "Arrows (Shift ×10)"],
      ["Space", "Space", "Space"],
      ["Esc", "Esc", "Esc"],
      ["L", "L", "L"],
    ];
    for (const [written, mac, linux] of cases) {
      expect(keyLabel(written, "mac"), written).toBe(mac);
      expect(keyLabel(written, "other"), written).toBe(linux);
    }
    expect(modifierNames("other")).toEqual({ ctrl: "Ctrl", alt: "Alt", shift: "Shift", meta: "Super" });
    expect(modifierNames("mac")).toEqual({ ctrl: "⌃", alt: "⌥", shift: "⇧", meta: "⌘" });
  });

  it("know the platform from the browser", () => {
    expect(keyPlatform({ platform: "MacIntel", userAgent: "Mozilla/5.0 (Macintosh)" })).toBe("mac");
    expect(keyPlatform({ platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit" })).toBe("other");
    expect(keyPlatform(undefined)).toBe("other");
  });

  it("leave no Mac glyph in the sheet away from the Mac", () => {
    for (const { rows } of SHEET) for (const r of rows) expect(keyLabel(r.keys, "other"), r.label).not.toMatch(/[⌘⌥⇧⌃↩⌫]/);
  });
});
