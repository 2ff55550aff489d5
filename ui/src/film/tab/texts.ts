// The Film tab's words.

import { cardAge } from "../../home/texts";

export const BRIEF_STALE = "The Brief changed outside the app. It's reloaded.";
export const READ_ONLY_TIP = "You can read the library and the Brief";

export const briefAuthor = (author: string) => (author === "you" ? "You" : "From " + author);
export const briefAge = (stamp: string, now = Date.now()) => cardAge(stamp, now);
export const draftingLine = (documents: number) => `Writing from ${documents} file${documents === 1 ? "" : "s"}…`;
/** Two Brief texts are the same when only surrounding blanks differ. */
export const sameText = (a: string, b: string) => a.trim() === b.trim();

const BADGES: Record<string, string> = { pdf: "PDF", docx: "DOC", fdx: "FDX", fountain: "FTN", text: "TXT", sheet: "XLS" };
export const documentBadge = (kind: string) => BADGES[kind] ?? "TXT";

export function documentMeta(d: { kind: string; pages: number | null; has_text: boolean }): string | null {
  if (!d.has_text) return "No text found";
  if (d.kind === "sheet") return "Spreadsheet";
  return d.pages ? `${d.pages} pages` : null;
}

export const referenceLabel = (r: { kind: string; label: string | null }) =>
  r.kind === "look" ? "Look · " + (r.label ?? "").split(/\s*[/·›>]\s*/).pop() : "Added";

export const notAReference = (name: string) => `${name}: only pictures go in References; documents go above`;
export const removeQuestion = (name: string) => ({ title: `Remove ${name}?`, body: "Chats stop seeing it. Past messages keep their words.", action: "Remove" });
