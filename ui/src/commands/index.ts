export { ops } from "./ops";
export type { RunCursor, RunPage, OutgoingMessage, OutgoingVideoNote } from "./ops";
export { call, callBytes } from "./queue";
export { userSentence, failureText, SOMETHING_WENT_WRONG } from "./sentence";
export { IN_SHELL } from "./bridge";
export { backend } from "./backend";
export { COMMANDS, commandSet } from "./contract";
export { pressGuard, pressWhenSaved, priceOf, generateAtPrice, isStateRefusal, NOT_PRICED, SAVED_WAIT, SAVING } from "./press";
