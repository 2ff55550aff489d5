// The composer's rules over a model row: keeping settings valid, the blocker shown, the prompt
// counter, prices and the model menu's line. Pure, so the tables test them over the catalogue.

export interface Ref {
  id?: string;
  source: string;
  kind?: string;
  label?: string | null;
  role?: string | null;
}

export interface GenSettings {
  prompt: string;
  model_id: string;
  aspect: string;
  count: number;
  references: Ref[];
  resolution: string | null;
  video?: unknown;
}

export interface GeneratorState {
  revision: number;
  settings: GenSettings;
  updated_at: string | null;
}

export interface Price {
  per_image?: Record<string, number> | null;
  per_image_by_area?: { max_pixels: number; price: number }[] | null;
  per_megapixel?: number | null;
}

export interface ModelRow {
  id: string;
  label: string;
  resolutions: string[];
  default_resolution: string | null;
  aspects: string[];
  auto_aspect_on_edit: boolean;
  max_references: number;
  max_count: number;
  price: Price | null;
  prompt_max_chars: number | null;
  prompt_warn_chars: number | null;
  media?: string;
}

export interface Blocker {
  kind: string;
  text: string;
  index: number | null;
  keep: number | null;
}

export interface Check {
  blocker: Blocker | null;
  resolution: string;
  est_cost_usd: number | null;
}

export type Field = "resolution" | "aspect" | "count";

/** The settings made valid for a model, and which controls changed. */
export function normalise(s: GenSettings, model: ModelRow): { settings: GenSettings; changed: Field[] } {
  const changed: Field[] = [];
  const out = { ...s };
  const offered = model.resolutions;
  if (out.resolution !== null && offered.length > 0 && !offered.includes(out.resolution)) {
    const want = parseFloat(out.resolution);
    const below = offered.filter((r) => parseFloat(r) <= want);
    out.resolution = below.length ? below.reduce((a, b) => (parseFloat(b) > parseFloat(a) ? b : a)) : offered[0]!;
    changed.push("resolution");
  }
  const autoStays = out.aspect === "auto" && model.auto_aspect_on_edit && out.references.length > 0;
  if (!autoStays && !model.aspects.includes(out.aspect)) {
    const aspect = model.aspects.includes("16:9") ? "16:9" : (model.aspects[0] ?? out.aspect);
    if (aspect !== out.aspect) (out.aspect = aspect), changed.push("aspect");
  }
  if (out.count > model.max_count) (out.count = model.max_count), changed.push("count");
  return { settings: out, changed };
}

const thousands = (n: number) => n.toLocaleString("en-US");

/** The prompt's length in characters, not UTF-16 units. */
export const chars = (text: string) => [...text].length;

export function tooLong(prompt: string, model: ModelRow | undefined): string | null {
  if (!model?.prompt_max_chars || chars(prompt) <= model.prompt_max_chars) return null;
  return `${model.label} reads up to ${thousands(model.prompt_max_chars)} characters`;
}

/** "N / M" against the warning length, or the maximum once past it; the tip when past it. */
export function counter(prompt: string, model: ModelRow | undefined): { text: string; tip: string | null; over: boolean } {
  const n = chars(prompt);
  const warn = model?.prompt_warn_chars ?? null;
  const max = model?.prompt_max_chars ?? null;
  const past = warn !== null && n > warn;
  const of = past ? max : (warn ?? max);
  return {
    text: of === null ? String(n) : `${thousands(n)} / ${thousands(of)}`,
    tip: past && model ? "Long prompts lose detail on " + model.label : null,
    over: max !== null && n > max,
  };
}

export interface Shown {
  kind: string;
  text: string;
  blocker: Blocker | null;
}

/** The one blocker shown, in its order: too long, the check's, the film's gate, no scene. */
export function shownBlocker(
  prompt: string,
  model: ModelRow | undefined,
  check: Check | null,
  gate: { wait: boolean; text: string },
  scene: string | null,
): Shown | null {
  const long = tooLong(prompt, model);
  if (long) return { kind: "prompt", text: long, blocker: null };
  const b = check?.blocker ?? null;
  if (b && !(b.kind === "empty" && prompt.trim())) return { kind: b.kind, text: b.text, blocker: b };
  if (gate.wait) return { kind: "wait", text: gate.text, blocker: null };
  if (!scene) return { kind: "scene", text: "Open a scene first", blocker: null };
  return null;
}

/** Blockers that are waiting states: no "Price unknown" under them. */
export const WAITING = new Set(["saving", "offline", "limit", "sign_in", "update", "bring_in", "bringing", "wait"]);

export const money = (n: number) => "$" + n.toFixed(2);

/** One resolution's price per picture, or null. */
export function resolutionPrice(model: ModelRow, resolution: string): string | null {
  const p = model.price?.per_image?.[resolution];
  return typeof p === "number" ? money(p) + " each" : null;
}

function priceRange(model: ModelRow): string {
  const p = model.price;
  const list = p?.per_image ? Object.values(p.per_image) : p?.per_image_by_area ? p.per_image_by_area.map((x) => x.price) : [];
  if (list.length) {
    const lo = Math.min(...list);
    const hi = Math.max(...list);
    return lo === hi ? money(lo) : `${money(lo)}–${money(hi)}`;
  }
  if (typeof p?.per_megapixel === "number") return "$" + p.per_megapixel + "/MP";
  return "price unknown";
}

/** The model menu's line: refs, largest resolution, one at a time, price. */
export function menuLine(model: ModelRow, prices: boolean): string {
  const parts = [model.max_references + " refs"];
  const largest = model.resolutions.reduce<string | null>((a, b) => (a === null || parseFloat(b) > parseFloat(a) ? b : a), null);
  if (largest) parts.push("up to " + largest);
  if (model.max_count === 1) parts.push("1 at a time");
  if (prices) parts.push(priceRange(model));
  return parts.join(" · ");
}

/** The name a saved picture takes from its prompt and id. */
export function fileName(prompt: string, id: string): string {
  const base = prompt
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
  return `${base || "image"}-${id.slice(-6)}.png`;
}
