// The mock's picture composer: the generator state per film, its patches and reference edits,
// the pre-flight check with the core's blocker kinds and texts, and the model catalogue.

import catalogue from "../../../tests/gen/data/catalogue_page.json";
import * as rec from "./records";
import { refuse, type Row } from "./records";

type Args = Record<string, any>;

export interface ModelRow {
  id: string;
  label: string;
  resolutions: string[];
  default_resolution: string | null;
  aspects: string[];
  auto_aspect_on_edit: boolean;
  max_references: number;
  max_count: number;
  price: Row;
  prompt_max_chars: number | null;
  prompt_warn_chars: number | null;
  media?: string;
  [key: string]: unknown;
}

/** The catalogue rows the core answers, in catalogue order. */
export const MODELS = catalogue as unknown as ModelRow[];
export const PICTURE_MODELS = MODELS.filter((m) => m.media !== "video");

export interface GeneratorState {
  revision: number;
  settings: rec.GenSettings;
  updated_at: string;
}

const KINDS = ["plain", "character", "location", "look", "prop"];


/** The reference as the core writes it: id from its source, then source, kind, label and role when set. */
export function ref(source: string, kind = "plain", label?: string | null, role?: string | null): Row {
  const r: Row = { id: "r_" + rec.textHash(source).slice(0, 12), source, kind };
  if (label) r.label = label;
  if (role) r.role = role;
  return r;
}

function refsOf(list: unknown): Row[] {
  if (!Array.isArray(list)) refuse("references: expected an array");
  return (list as unknown[]).map((r) => {
    if (typeof r === "string") return ref(r);
    if (r && typeof r === "object" && typeof (r as Row).source === "string") {
      const o = r as Row;
      const kind = o.kind ?? "plain";
      if (!KINDS.includes(kind)) refuse("unknown reference kind " + kind);
      return ref(o.source, kind, o.label, o.role);
    }
    return refuse("a reference needs a source");
  });
}

/** Settings as the core decodes and writes them: no video part in the composer. */
export function decodeSettings(s: unknown, keepVideo = false): rec.GenSettings {
  const o = (s ?? {}) as Row;
  for (const k of ["prompt", "model_id", "aspect"]) if (typeof o[k] !== "string") refuse(`settings.${k}: expected a string`);
  if (!Number.isInteger(o.count) || o.count < 0) refuse("settings.count: expected an integer");
  const out: rec.GenSettings = {
    prompt: o.prompt,
    model_id: o.model_id,
    aspect: o.aspect,
    count: o.count,
    references: refsOf(o.references),
    resolution: typeof o.resolution === "string" ? o.resolution : null,
  };
  if (keepVideo && o.video) out.video = o.video;
  return out;
}

/** Where the check looks for what the film and the account allow. */
export interface CheckHost {
  account(projectId: string): string | null;
  signedIn(): boolean;
  syncState(): string;
  bringing(projectId: string): boolean;
  falKey(): boolean;
  /** Whether a reference source's picture can be read here. */
  readable(projectId: string, source: string): boolean;
  /** The film's own limit sentence, remembered after a refused press. */
  limit(projectId: string): string | null;
}

const blocker = (kind: string, text: string, index: number | null = null, keep: number | null = null) => ({ kind, text, index, keep });

function cost(model: ModelRow, s: rec.GenSettings): number | null {
  const per = model.price?.per_image as Record<string, number> | null | undefined;
  const res = s.resolution ?? model.default_resolution ?? "";
  if (per && typeof per[res] === "number") return Math.round(per[res]! * Math.max(1, s.count) * 1000) / 1000;
  return null;
}

/** The runner's check, then the account's and the bring-in's, as the core orders them. */
export function check(host: CheckHost, projectId: string, raw: unknown): Row {
  const s = decodeSettings(raw);
  const model = MODELS.find((m) => m.id === s.model_id);
  if (!model) return refuse("unknown model " + s.model_id);
  const account = host.account(projectId) !== null;
  const out: Row = { blocker: null, resolution: s.resolution ?? model.default_resolution ?? "", est_cost_usd: cost(model, s) };
  const missing = s.references.findIndex((r) => !host.readable(projectId, String(r.source)));
  const over = s.references.length - model.max_references;
  if (!account && !host.falKey()) out.blocker = blocker("setup", "Add your key in Settings");
  else if (missing >= 0) out.blocker = blocker("reference", "That picture's file is missing", missing);
  else if (over > 0)
    out.blocker = blocker(
      "over_cap",
      model.max_references === 0 ? `${model.label} takes no references` : `${over} reference${over === 1 ? "" : "s"} over ${model.label}'s limit of ${model.max_references}`,
      null,
      model.max_references,
    );
  else if (!s.prompt.trim()) out.blocker = blocker("empty", "");
  if (account) {
    const sync = host.syncState();
    if (sync === "offline") out.blocker = blocker("offline", "Offline. Generate when you're back online.");
    else if (sync === "sign_in") out.blocker = blocker("sign_in", "Sign in to keep saving");
    else if (sync === "update") out.blocker = blocker("update", "Update to keep saving");
    else if (host.limit(projectId)) out.blocker = blocker("limit", host.limit(projectId)!);
  } else if (host.signedIn()) {
    out.blocker = host.bringing(projectId) ? blocker("bringing", "Bringing in…") : blocker("bring_in", "Only on this computer. Bring it in to generate.");
  }
  return out;
}

/** One film's composer, with the commands that change it. */
export class Composer {
  state: GeneratorState;

  constructor(created: string) {
    this.state = { revision: 0, settings: { prompt: "", model_id: MODELS[0]!.id, aspect: "1:1", count: 4, references: [], resolution: null }, updated_at: created };
  }

  private store(settings: rec.GenSettings): GeneratorState {
    this.state = { revision: this.state.revision + 1, settings, updated_at: rec.stamp() };
    return this.answer();
  }

  answer(): GeneratorState {
    return structuredClone(this.state);
  }

  patch(p: unknown): GeneratorState {
    const o = (p ?? {}) as Row;
    const s = { ...this.state.settings };
    for (const k of ["prompt", "model_id", "aspect", "resolution"] as const) {
      if (o[k] === undefined || o[k] === null) continue;
      if (typeof o[k] !== "string") refuse(`patch.${k}: expected a string`);
      (s as Row)[k] = o[k];
    }
    if (o.count !== undefined && o.count !== null) {
      if (!Number.isInteger(o.count) || o.count < 0) refuse("patch.count: expected an integer");
      s.count = o.count;
    }
    return this.store(s);
  }

  /** One reference operation; `names` tells what a source stands for in this film. */
  edit(op: unknown, names: (source: string) => { ok: boolean; varLabel?: string | null }): GeneratorState {
    const o = (op ?? {}) as Row;
    const refs = [...this.state.settings.references];
    const at = (id: unknown) => {
      const i = refs.findIndex((r) => r.id === id);
      return i >= 0 ? i : refuse("That reference is no longer in the generator");
    };
    switch (o.op) {
      case "add": {
        if (typeof o.source !== "string") refuse("op.source: expected a string");
        const kind = o.kind ?? "plain";
        if (!KINDS.includes(kind)) refuse("unknown reference kind " + kind);
        const dup = refs.findIndex((r) => r.source === o.source);
        if (dup >= 0) refuse(`Already reference ${dup + 1}`);
        const named = names(o.source);
        if (!named.ok) refuse(named.varLabel ? `@${named.varLabel} has no locked image yet. Lock one in its tab.` : "That image isn't in this project");
        const model = MODELS.find((m) => m.id === this.state.settings.model_id) ?? refuse("unknown model " + this.state.settings.model_id);
        if (refs.length >= model.max_references) refuse(`${model.label} takes ${model.max_references} references; remove one first`);
        const pos = Number.isInteger(o.at) && o.at >= 0 && o.at <= refs.length ? o.at : refs.length;
        refs.splice(pos, 0, ref(o.source, kind));
        break;
      }
      case "remove":
        refs.splice(at(o.id), 1);
        break;
      case "set_kind":
        if (!KINDS.includes(o.kind)) refuse("unknown reference kind " + o.kind);
        refs[at(o.id)] = { ...refs[at(o.id)]!, kind: o.kind };
        break;
      case "move": {
        if (!Number.isInteger(o.to) || o.to < 0) refuse("op.to: expected an integer");
        const [moved] = refs.splice(at(o.id), 1);
        refs.splice(Math.min(o.to, refs.length), 0, moved!);
        break;
      }
      case "keep_first":
        if (!Number.isInteger(o.n) || o.n < 0) refuse("op.n: expected an integer");
        refs.splice(o.n);
        break;
      default:
        refuse("unknown reference operation " + String(o.op));
    }
    return this.store({ ...this.state.settings, references: refs });
  }

  send(settings: unknown): GeneratorState {
    return this.store(decodeSettings(settings));
  }

  /** A run's settings back in the composer, whatever its revision. */
  reuse(settings: rec.GenSettings): GeneratorState {
    return this.store(decodeSettings({ ...settings, video: null }));
  }

  /** After a press: prompt and references cleared unless the composer changed meanwhile. */
  pressed(revision: number): boolean {
    if (this.state.revision !== revision) return false;
    this.store({ ...this.state.settings, prompt: "", references: [] });
    return true;
  }
}

export function answers(of: (projectId: unknown) => { composer: Composer; film: { id: string } }, host: CheckHost & { emit(type: string, fields: Row): void; names(projectId: string, source: string): { ok: boolean; varLabel?: string | null } }): Record<string, (a: Args) => unknown> {
  const changed = (film: string, edited = false) => host.emit(edited ? "generator_edited" : "generator_changed", { project_id: film });
  return {
    list_models: () => structuredClone(MODELS),
    prices_shown: () => true,
    get_generator: (a) => of(a.projectId).composer.answer(),
    // A patch sends no window event: the page that sent it has its answer.
    patch_generator: (a) => {
      const w = of(a.projectId);
      if (a.patch?.model_id && !MODELS.some((m) => m.id === a.patch.model_id)) refuse("unknown model " + a.patch.model_id);
      return w.composer.patch(a.patch);
    },
    edit_references: (a) => {
      const w = of(a.projectId);
      const state = w.composer.edit(a.op, (source) => host.names(w.film.id, source));
      changed(w.film.id, a.fromPanel === true);
      return state;
    },
    send_to_generator: (a) => {
      const w = of(a.projectId);
      const state = w.composer.send(a.settings);
      changed(w.film.id);
      return state;
    },
    check_settings: (a) => check(host, of(a.projectId).film.id, a.settings),
  };
}
