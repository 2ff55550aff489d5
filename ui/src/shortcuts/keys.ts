// Keys as the page writes them: the table and the tips use the Mac's glyphs, and on any other
// system each glyph becomes that system's name for the key ("⇧⌘Z" is "Ctrl+Shift+Z" on Linux).

export type KeyPlatform = "mac" | "other";

/** Where the page runs, from the browser's own report. */
export function keyPlatform(nav: { platform?: string; userAgent?: string } | undefined = globalThis.navigator): KeyPlatform {
  const text = `${nav?.platform ?? ""} ${nav?.userAgent ?? ""}`;
  return /Mac|iPhone|iPad/.test(text) ? "mac" : "other";
}

// ⌘ is the command key: Control away from the Mac (the shortcut rules take either).
const MODIFIERS: Record<string, { name: string; order: number }> = {
  "⌃": { name: "Ctrl", order: 0 },
  "⌘": { name: "Ctrl", order: 0 },
  "⌥": { name: "Alt", order: 1 },
  "⇧": { name: "Shift", order: 2 },
};
const KEYS: Record<string, string> = { "↩": "Enter", "⌫": "Backspace", "⎋": "Esc", "⇥": "Tab" };

/** The names of the modifiers of a key press, as this platform writes them. */
export function modifierNames(platform: KeyPlatform): { ctrl: string; alt: string; shift: string; meta: string } {
  return platform === "mac" ? { ctrl: "⌃", alt: "⌥", shift: "⇧", meta: "⌘" } : { ctrl: "Ctrl", alt: "Alt", shift: "Shift", meta: "Super" };
}

/** A key or chord written with the Mac's glyphs, as the platform writes it. */
export function keyLabel(keys: string, platform: KeyPlatform = keyPlatform()): string {
  if (platform === "mac") return keys;
  return keys.replace(/([⌃⌘⌥⇧]+)([^\s⌃⌘⌥⇧()]*)/g, (_, mods: string, key: string) => {
    const names = [...new Set([...mods].sort((a, b) => MODIFIERS[a]!.order - MODIFIERS[b]!.order).map((m) => MODIFIERS[m]!.name))];
    const rest = [...key].map((c) => KEYS[c] ?? c).join("");
    return rest ? [...names, rest].join("+") : names.join("+");
  }).replace(/[↩⌫⎋⇥]/g, (c) => KEYS[c]!);
}
