export { WORK, APP, SHEET, find, letterOf, tabNumber } from "./table";
export type { Shortcut, KeyLike, Group, SheetRow } from "./table";
export { ShortcutSheet } from "./Sheet";
export { keyLabel, keyPlatform, modifierNames } from "./keys";
export type { KeyPlatform } from "./keys";
