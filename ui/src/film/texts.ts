// The film window's words and the pure rules behind its rows.

export interface Assignee {
  user_id: string;
  name: string;
  photo_url: string | null;
  you: boolean;
}

/** A folder of the film as "list_scenes" answers it. */
export interface Folder {
  id: string;
  kind: string;
  code: string;
  title: string;
  parent_id: string | null;
  position: number;
  image_count: number;
  locked_image_id?: string | null;
  assignee?: Assignee | null;
}

export const BUILT_IN_KINDS = ["character", "location", "prop", "look"];
const BADGES: Record<string, string> = { character: "CHAR", location: "LOC", look: "LOOK", prop: "PROP" };

export const isScene = (f: Pick<Folder, "kind">) => f.kind === "scene";
/** Any row that is neither a scene, an asset nor a variant. */
export const isKind = (f: Pick<Folder, "kind">) => f.kind !== "scene" && f.kind !== "asset" && f.kind !== "variant";
export const kindBadge = (kind: string): string | null => BADGES[kind] ?? null;

/** A kind's word for one of its assets: "character" for Characters, "Vehicle" for Vehicles. */
export function assetWord(kind: Pick<Folder, "kind" | "code">): string {
  if (BUILT_IN_KINDS.includes(kind.kind)) return kind.kind;
  const name = kind.code.trim();
  return name.length > 3 && /[^s]s$/i.test(name) ? name.slice(0, -1) : name;
}

export function displayName(f: Folder, all: readonly Folder[]): string {
  if (f.kind === "scene") return f.title ? `${f.code} ${f.title}` : f.code;
  if (f.kind === "variant") {
    const asset = all.find((a) => a.id === f.parent_id);
    return asset ? `${asset.code} · ${f.code}` : f.code;
  }
  return f.code;
}

/** Variants open as their asset's tab. */
export function tabAliases(all: readonly Folder[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of all) if (f.kind === "variant" && f.parent_id) out[f.id] = f.parent_id;
  return out;
}

const counted = (n: number, what: string) => `${n} ${what}${n === 1 ? "" : "s"}`;

/** The delete question's body, or null when the scene holds nothing and goes at once. */
export function deleteBody(images: number, videos: number): string | null {
  const parts = [images > 0 ? counted(images, "image") : null, videos > 0 ? counted(videos, "video") : null].filter((p): p is string => p !== null);
  if (parts.length === 0) return null;
  const single = images + videos === 1;
  return `Its ${parts.join(" and ")} ${single ? "goes" : "go"} too.`;
}

/** "S02 The harbour" → code "S02", title "The harbour": split at the first white space. */
export function splitCodeTitle(text: string): { code: string; title: string } {
  const t = text.trim();
  const at = t.search(/\s/);
  return at < 0 ? { code: t, title: "" } : { code: t.slice(0, at), title: t.slice(at).trim() };
}

export function exportedSentence(name: string, missing: number): { text: string; kind: "info" | "error" } {
  if (missing === 0) return { text: `Exported ${name}`, kind: "info" };
  const files = missing === 1 ? "1 file wasn't" : `${missing} files weren't`;
  return { text: `Exported ${name}. ${files} on this computer.`, kind: "error" };
}

const BATCH_ENDS: Record<string, string> = { done: "finished", failed: "didn't work", unknown: "may not have worked", collect_failed: "didn't finish" };

/** The live region's words for a run that reached `status`, or null for a status it doesn't tell. */
export function batchSentence(status: string, prompt: string): string | null {
  const end = BATCH_ENDS[status];
  return end ? `Batch ${end}: ${prompt.slice(0, 60)}` : null;
}

const PROVIDER_NAMES: Record<string, string> = { anthropic: "Anthropic", openai: "OpenAI", google: "Gemini", gemini: "Gemini", openrouter: "OpenRouter" };

export function keyHint(provider: string): string {
  const name = PROVIDER_NAMES[provider] ?? provider;
  return `Add ${/^[aeiou]/i.test(name) ? "an" : "a"} ${name} API key for the assistant.`;
}

/** Go to's matches: scenes, kinds and assets (not variants) by code or title, ignoring case. */
export function goToMatches(all: readonly Folder[], query: string): Folder[] {
  const q = query.trim().toLowerCase();
  return all.filter((f) => f.kind !== "variant" && (!q || f.code.toLowerCase().includes(q) || f.title.toLowerCase().includes(q)));
}

/** Where a dragged scene lands among `order` when dropped over `over`, above or below its middle. */
export function reordered(order: readonly string[], moved: string, over: string, below: boolean): string[] {
  if (moved === over) return [...order];
  const rest = order.filter((id) => id !== moved);
  const at = rest.indexOf(over);
  if (at < 0) return [...order];
  rest.splice(below ? at + 1 : at, 0, moved);
  return rest;
}
