// Every keyboard shortcut of the window, declared once: screens ask find(), the sheet lists the same entries.

export interface KeyLike {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type Group = "See" | "Arrange" | "Film work";

export interface Shortcut {
  id: string;
  keys: string;
  label: string;
  group: Group;
  match: (e: KeyLike) => boolean;
  sheet: boolean;
}

/** ⌘ is Command or Control. */
const cmd = (e: KeyLike) => e.metaKey || e.ctrlKey;

/** The letter of the key, whatever the layout: a non-Latin character on a "Key" + letter code gives that letter. */
export function letterOf(e: KeyLike): string {
  if (e.key.length === 1 && e.key.charCodeAt(0) > 127 && /^Key[A-Z]$/.test(e.code)) return e.code.slice(3).toLowerCase();
  return e.key.toLowerCase();
}

const cmdLetter = (l: string, shift = false) => (e: KeyLike) => cmd(e) && !e.altKey && e.shiftKey === shift && letterOf(e) === l;
const bare = (l: string) => (e: KeyLike) => !cmd(e) && !e.altKey && !e.shiftKey && letterOf(e) === l;
const shiftLetter = (l: string) => (e: KeyLike) => e.shiftKey && !cmd(e) && !e.altKey && letterOf(e) === l;
const shiftDigit = (d: string) => (e: KeyLike) => e.shiftKey && !cmd(e) && !e.altKey && e.code === "Digit" + d;
const cmdKey = (...keys: string[]) => (e: KeyLike) => cmd(e) && !e.altKey && keys.includes(e.key);
const cursors = (e: KeyLike) => cmd(e) && e.altKey && !e.shiftKey && e.code === "Backslash";
const ARROWS = ["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"];
const TAB_CODES = Array.from({ length: 9 }, (_, i) => [`Digit${i + 1}`, `Numpad${i + 1}`]).flat();

function entry(id: string, keys: string, label: string, group: Group, match: (e: KeyLike) => boolean, sheet = true): Shortcut {
  return { id, keys, label, group, match, sheet };
}

/** The canvas and the film work on pictures, in lookup order. */
export const WORK: readonly Shortcut[] = [
  entry("pan", "Space", "Open (tap) · pan (hold)", "See", (e) => e.key === " " && !cmd(e) && !e.altKey),
  entry("fit", "⇧1", "Fit all", "See", shiftDigit("1")),
  entry("fit-selection", "⇧2", "Zoom to the selection", "See", shiftDigit("2")),
  entry("actual-size", "⇧0", "100%", "See", shiftDigit("0")),
  entry("zoom-in", "⌘=", "Zoom in", "See", (e) => cmd(e) && (e.key === "=" || e.key === "+")),
  entry("zoom-out", "⌘−", "Zoom out", "See", (e) => cmd(e) && (e.key === "-" || e.key === "_")),
  entry("inbox", "⇧I", "Inbox: on the canvas or in its capsule", "See", shiftLetter("i")),
  entry("shots", "⇧S", "Shots: on the canvas or in its capsule", "See", shiftLetter("s")),
  entry("notes", "⇧N", "Show or hide notes", "See", shiftLetter("n")),
  entry("pixel-grid", "⌘'", "Pixel grid", "See", (e) => cmd(e) && e.key === "'"),
  entry("cursors", "⌥⌘\\", "Show or hide cursors", "See", cursors),
  entry("dot-grid", "⇧'", "Dot grid", "See", (e) => e.shiftKey && !cmd(e) && !e.altKey && (e.code === "Quote" || e.key === '"')),
  entry("play", "⌥⌘↩", "Play", "See", (e) => cmd(e) && e.altKey && e.key === "Enter"),
  entry("shortcuts", "⌘/", "Shortcuts", "See", (e) => cmd(e) && e.key === "/"),
  entry("undo", "⌘Z", "Undo", "Arrange", cmdLetter("z")),
  entry("redo", "⇧⌘Z", "Redo", "Arrange", cmdLetter("z", true)),
  entry("select-all", "⌘A", "Select all here", "Arrange", cmdLetter("a")),
  entry("select-children", "↩", "Select inside", "Arrange", (e) => e.key === "Enter" && !cmd(e) && !e.altKey && !e.shiftKey),
  entry("select-parent", "⇧↩", "Select the group around", "Arrange", (e) => e.key === "Enter" && !cmd(e) && !e.altKey && e.shiftKey),
  entry("copy", "⌘C", "Copy", "Arrange", cmdLetter("c")),
  entry("cut", "⌘X", "Cut", "Arrange", cmdLetter("x")),
  entry("paste", "⌘V", "Paste", "Arrange", cmdLetter("v")),
  entry("duplicate", "⌘D", "Duplicate", "Arrange", cmdLetter("d")),
  entry("group", "⌘G", "Group selection", "Arrange", cmdLetter("g")),
  entry("ungroup", "⇧⌘G", "Ungroup", "Arrange", cmdLetter("g", true)),
  entry("tidy", "⌃⌥T", "Tidy up", "Arrange", (e) => e.ctrlKey && e.altKey && letterOf(e) === "t"),
  entry("nudge", "Arrows (⇧ ×10)", "Nudge", "Arrange", (e) => ARROWS.includes(e.key) && !cmd(e) && !e.altKey),
  entry("delete", "⌫", "Delete", "Arrange", (e) => (e.key === "Backspace" || e.key === "Delete") && !cmd(e) && !e.altKey),
  entry("like", "L", "Like", "Film work", bare("l")),
  entry("note", "N", "Note", "Film work", bare("n")),
  entry("reference", "R", "Reference", "Film work", bare("r")),
  entry("compare", "C", "Compare", "Film work", bare("c")),
  entry("frame", "K", "Lock as the shot's frame", "Film work", bare("k")),
  entry("ask", "A", "Ask", "Film work", bare("a")),
  entry("make-video", "V", "Make video", "Film work", bare("v")),
  entry("escape", "Esc", "Close, deselect, leave the tool", "Film work", (e) => e.key === "Escape"),
];

/** Panels, tabs, chats and settings, in lookup order. */
export const APP: readonly Shortcut[] = [
  entry("mode", "⌘E", "Generate ↔ Canvas", "See", cmdLetter("e")),
  entry("focus", "⌘.", "Just the canvas (hide panels and tools)", "See", (e) => cmd(e) && e.key === "."),
  entry("left-panel", "⌘\\", "Left panel", "See", (e) => cmd(e) && e.key === "\\" && !cursors(e)),
  entry("assistant", "⌘J", "Assistant", "See", cmdLetter("j")),
  entry("go-to", "⌘K", "Go to", "See", cmdLetter("k")),
  entry("tab", "⌘1–9", "Go to a tab", "See", (e) => cmd(e) && !e.altKey && !e.shiftKey && TAB_CODES.includes(e.code)),
  entry("close-tab", "⌘W", "Close the tab", "See", cmdLetter("w")),
  entry("reopen-tab", "⇧⌘T", "Reopen a closed tab", "See", cmdLetter("t", true)),
  entry("new-chat", "⌘N", "New chat", "See", cmdLetter("n")),
  entry("new-dev-chat", "⇧⌘N", "New development chat", "See", cmdLetter("n", true), false),
  entry("settings", "⌘,", "Settings", "See", (e) => cmd(e) && !e.altKey && !e.shiftKey && e.key === ",", false),
];

/** The first entry of the table whose rule matches the event. */
export function find(table: readonly Shortcut[], e: KeyLike): Shortcut | undefined {
  return table.find((s) => s.match(e));
}

/** The tab number of a "tab" match: 1 to 9. */
export function tabNumber(e: KeyLike): number {
  return Number(e.code.slice(-1));
}

export interface SheetRow {
  label: string;
  keys: string;
  ids: string[];
}

const ALL = new Map([...WORK, ...APP].map((s) => [s.id, s]));

function row(ids: string[], label?: string, joiner = " · "): SheetRow {
  const entries = ids.map((id) => ALL.get(id)!);
  return { label: label ?? entries[0]!.label, keys: entries.map((e) => e.keys).join(joiner), ids };
}

/** The sheet's rows by group, made from the entries themselves. */
export const SHEET: readonly { group: Group; rows: SheetRow[] }[] = [
  {
    group: "See",
    rows: [
      row(["mode"]),
      row(["focus"]),
      row(["left-panel", "assistant"], "Left panel · assistant"),
      row(["go-to"]),
      row(["tab", "close-tab", "reopen-tab"], "Tabs: go, close, reopen"),
      row(["fit", "fit-selection", "actual-size"], "Fit all · selection · 100%"),
      row(["zoom-in", "zoom-out"], "Zoom"),
      row(["pan"]),
      row(["inbox"]),
      row(["shots"]),
      row(["notes"]),
      row(["cursors"]),
      row(["pixel-grid"]),
      row(["dot-grid"]),
      row(["play"]),
      row(["new-chat"]),
      row(["shortcuts"]),
    ],
  },
  {
    group: "Arrange",
    rows: [
      row(["copy", "cut", "paste", "duplicate"], "Copy, cut, paste, duplicate", " "),
      row(["select-all"]),
      row(["select-children", "select-parent"], "Select inside · the group around"),
      row(["nudge"]),
      row(["group", "ungroup"], "Group selection · ungroup"),
      row(["tidy"]),
      row(["delete"]),
      row(["undo", "redo"], "Undo · redo"),
    ],
  },
  { group: "Film work", rows: ["like", "note", "reference", "compare", "frame", "ask", "make-video", "escape"].map((id) => row([id])) },
];
