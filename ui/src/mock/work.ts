// The mock's answers to the commands inside a film (scenes, library, pictures, runs, canvas,
// videos, documents, the Brief), each over sample data kept in memory and announced with the core's events.
// The chats are assistant.ts's; the settings, keys and routing settings.ts's.

import { PICTURES, USER, type Film } from "./data";
import * as rec from "./records";
import { refuse, type Answer, type Args, type Row } from "./records";
import { Canvases, newCanvas, type MockCanvas } from "./canvas";
import { Composer, answers as composerAnswers, type CheckHost } from "./generator";
import { Videos } from "./videos";

/** What the work needs of the core around it. */
export interface Host {
  film(id: unknown): Film;
  emit(type: string, fields?: Record<string, unknown>): void;
  signedIn(): boolean;
  runs: Row[];
  /** The sync engine's state word ("saved", "offline", "sign_in", "update", …). */
  syncState(): string;
  /** Films whose bring-in waits or runs. */
  bringing: Set<string>;
}

const IN_PROGRESS = ["awaiting_confirm", "submitting", "queued", "running", "collecting"];

/** One film's contents. */
class FilmWork {
  scenes: Row[] = [];
  active: string | null = null;
  readonly composer: Composer;
  videoDraft: { revision: number; settings: rec.GenSettings } = { revision: 0, settings: rec.videoSettings() };
  videos: Row[] = [];
  videoNotes: Row[] = [];
  canvases = new Map<string, MockCanvas>();
  files: Row[] = [];
  uploads: Row[] = [];
  brief = { text: "", history: [] as Row[], drafting: false };
  context = { path: "", owner: null as Row | null };
  constructor(readonly film: Film, host: Host) {
    const id = film.id;
    this.composer = new Composer(film.created_at);
    this.context.path = film.context_path;
    const titles = ["Opening", "The harbour at dusk", "Night watch", "First light"];
    for (let i = 0; i < Math.min(Math.max(film.scenes, 1), titles.length); i++) {
      this.scenes.push(rec.scene(id, `S${String(i + 1).padStart(2, "0")}`, titles[i]!, "scene", i));
    }
    const kinds = rec.scene(id, "Characters", "", "character", 0);
    const mira = rec.scene(id, "Mira", "", "asset", 0, kinds.id);
    this.scenes.push(kinds, mira);
    this.active = this.scenes[0]!.id;
    if (film.cover.length > 0) {
      // The cover's pictures come from two earlier runs of the first scenes.
      const first = this.scenes[0]!.id;
      const second = (this.scenes[1] ?? this.scenes[0]!).id;
      // Made when the film was, so the sample cards keep their order.
      this.made(host, first, "A lighthouse keeper at dusk, wide shot", PICTURES.slice(0, 2), film.created_at);
      this.made(host, second, "Boats coming home under a low orange sky", PICTURES.slice(2, 5), film.created_at);
    }
    // A film only on this computer starts without its Brief file.
    if (film.account !== null) {
      this.brief.text = `# ${film.name}\n\nA short film about a harbour town and the people who keep its light.\n`;
      this.brief.history = [{ id: rec.newId("bv"), author: "Ada Park", note: null, created_at: film.created_at, chars: this.brief.text.length }];
    }
    this.files.push(rec.projectFile(id, "Treatment.pdf", `${film.dir}/files/Treatment.pdf`, true));
  }

  /** A finished run of pictures in a scene. */
  made(host: Host, sceneId: string | null, prompt: string, paths: readonly string[], at: string): Row {
    const r = rec.run(this.film.id, sceneId, rec.settings(prompt, { count: paths.length }), "done", { created_at: at, updated_at: at });
    r.images = paths.map((p, i) => rec.image(r.id, i, p, sceneId, at));
    host.runs.push(r);
    this.count();
    return r;
  }

  count(runs?: Row[]): void {
    if (!runs) return;
    for (const s of this.scenes) s.image_count = runs.filter((r) => !r.hidden && r.scene_id === s.id).reduce((n, r) => n + r.images.filter((i: Row) => !i.hidden).length, 0);
  }

  scene(id: unknown): Row {
    return this.scenes.find((s) => s.id === id && !s.deleted) ?? refuse("That scene isn't in this project anymore");
  }

  canvas(sceneId: string | null): MockCanvas {
    const key = sceneId ?? "film";
    let c = this.canvases.get(key);
    if (!c) {
      c = newCanvas(sceneId);
      this.canvases.set(key, c);
    }
    return c;
  }
}

/** The answers, over one film's work per film. */
export class Work {
  private readonly films = new Map<string, FilmWork>();
  settings: Record<string, string> = { display_name: "Ada Park", auto_approve_cap_usd: "0", session_budget_usd: "5", agent_api_budget_usd: "0" };
  falKey = false;

  constructor(private readonly host: Host) {}

  /** A limit sentence per film, remembered after a refused press. */
  limits = new Map<string, string>();

  /** What the composer's check and reference edits ask of the films. */
  readonly checks: CheckHost & { emit(type: string, fields: Row): void; names(projectId: string, source: string): { ok: boolean; varLabel?: string | null } } = {
    account: (id) => this.host.film(id).account,
    signedIn: () => this.host.signedIn(),
    syncState: () => this.host.syncState(),
    bringing: (id) => this.host.bringing.has(id),
    falKey: () => this.falKey,
    readable: (id, source) => !this.refView(id, source).missing,
    limit: (id) => this.limits.get(id) ?? null,
    emit: (type, fields) => this.host.emit(type, fields),
    names: (id, source) => {
      const v = this.refView(id, source);
      if (source.startsWith("var:")) return { ok: v.image_id !== null, varLabel: v.label };
      return { ok: v.image_id !== null };
    },
  };

  /** The canvases of every film. */
  readonly canvas = new Canvases({
    of: (id) => this.of(id),
    pictures: (id) => this.visible(this.runsOf(id)).flatMap((r) => (r.images as Row[]).filter((i) => !i.hidden)),
    picture: (id, imageId) => this.runsOf(id).flatMap((r) => r.images as Row[]).find((i) => i.id === imageId),
    emit: (type, fields) => this.host.emit(type, fields),
  });

  /** The videos of every film. */
  readonly videos = new Videos({
    of: (id) => this.of(id),
    runs: () => this.host.runs,
    emit: (type, fields) => this.host.emit(type, fields),
    image: (id, imageId) => this.image(id, imageId),
    made: (w, sceneId, prompt, paths) => (w as FilmWork).made(this.host, sceneId, prompt, paths, rec.stamp()),
    recount: (id) => this.recount(id),
  });

  of(projectId: unknown): FilmWork {
    const film = this.host.film(projectId);
    let w = this.films.get(film.id);
    if (!w) {
      w = new FilmWork(film, this.host);
      w.count(this.host.runs.filter((r) => r.project_id === film.id));
      this.films.set(film.id, w);
    }
    return w;
  }

  private runsOf(projectId: string): Row[] {
    return this.host.runs.filter((r) => r.project_id === projectId);
  }

  private findRun(runId: unknown): Row {
    return this.host.runs.find((r) => r.id === runId) ?? refuse("That batch no longer exists");
  }

  private image(projectId: string, imageId: unknown): Row {
    for (const r of this.runsOf(projectId)) {
      const i = r.images.find((x: Row) => x.id === imageId);
      if (i) return i;
    }
    return refuse("That image no longer exists");
  }

  private visible(runs: Row[]): Row[] {
    return runs
      .filter((r) => !r.hidden)
      .map((r): Row => ({ ...strip(r), images: r.images.filter((i: Row) => !i.hidden).map(strip) }))
      .sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
  }

  private recount(projectId: string): void {
    this.of(projectId).count(this.runsOf(projectId));
  }

  /** What a reference source stands for in a film, as the page draws it. */
  refView(projectId: string, source: string, kind = "plain"): Row {
    const colon = source.indexOf(":");
    const prefix = colon > 0 ? source.slice(0, colon) : "";
    const id = colon > 0 ? source.slice(colon + 1) : "";
    const pictures = this.runsOf(projectId).flatMap((r) => r.images as Row[]).filter((i) => !i.hidden);
    let img: Row | undefined;
    let label: string | null = null;
    let assetKind: string | null = null;
    if (prefix === "img" && id) img = pictures.find((i) => i.id === id);
    else if (prefix === "up" && id) img = this.of(projectId).uploads.find((u) => u.id === id);
    else if (prefix === "var" && id) {
      for (const a of this.assets(this.of(projectId))) {
        const v = a.id === id ? a.variants[0] : a.variants.find((x: Row) => x.id === id);
        if (!v) continue;
        label = a.id === id ? a.name : v.label;
        assetKind = a.kind;
        img = v.image_id ? pictures.find((i) => i.id === v.image_id) : undefined;
      }
    }
    return {
      id: "r_" + rec.textHash(source).slice(0, 12),
      source,
      kind,
      thumb_path: img?.thumb_path ?? null,
      w: img?.w ?? null,
      h: img?.h ?? null,
      missing: !img,
      label,
      asset_kind: assetKind,
      image_id: prefix === "up" ? null : (img?.id ?? null),
    };
  }

  private assets(w: FilmWork): Row[] {
    return w.scenes
      .filter((s) => s.kind === "asset" && !s.deleted)
      .map((a) => {
        const variants = w.scenes.filter((v) => v.kind === "variant" && v.parent_id === a.id && !v.deleted);
        const entry = (v: Row | null) => {
          const master = v?.locked_image_id ?? a.locked_image_id;
          const img = master ? this.runsOf(w.film.id).flatMap((r) => r.images).find((i: Row) => i.id === master) : undefined;
          return {
            id: v ? v.id : a.id,
            name: v ? v.code : "",
            label: v ? `${a.code}·${v.code}` : a.code,
            image_id: img?.id ?? null,
            thumb_path: img?.thumb_path ?? null,
            path: img?.path ?? null,
            run_id: img?.run_id ?? null,
            liked: img?.liked ?? false,
            w: img?.w ?? null,
            h: img?.h ?? null,
            missing: false,
            image_count: (v ? v.image_count : a.image_count) ?? 0,
          };
        };
        const kind = w.scenes.find((k) => k.id === a.parent_id);
        return {
          id: a.id,
          project_id: w.film.id,
          folder_id: a.parent_id,
          kind: kind?.kind ?? "character",
          name: a.code,
          variants: variants.length ? variants.map(entry) : [entry(null)],
          has_variants: variants.length > 0,
          image_count: a.image_count,
          created_at: a.created_at,
        };
      });
  }

  private canvasNotes(w: FilmWork): Row[] {
    return this.canvas.notes(w);
  }

  private words(text: unknown, empty: string): string {
    const t = String(text ?? "").trim();
    if (!t) refuse(empty);
    if (t.length > 4000) refuse("Notes are at most 4000 characters");
    return t;
  }

  private contextFile(w: FilmWork): Row {
    return {
      path: w.context.path,
      available: true,
      exists: w.brief.text.length > 0,
      text: w.brief.text,
      hash: w.brief.text ? rec.textHash(w.brief.text) : null,
      owner: w.film.account === null ? (w.context.owner ?? { install: "this-computer", name: "this computer" }) : null,
      editable: true,
    };
  }

  private briefOf(w: FilmWork): Row {
    return {
      text: w.brief.text,
      hash: w.brief.text ? rec.textHash(w.brief.text) : null,
      editable: true,
      available: true,
      history: w.brief.history.slice(0, 50),
      drafting: w.brief.drafting,
    };
  }

  private saveBrief(w: FilmWork, text: unknown, loaded: unknown): void {
    const now = w.brief.text ? rec.textHash(w.brief.text) : null;
    if (typeof loaded === "string" && loaded !== now) refuse("The context file changed since you opened it. Reloaded; your text is kept on the side.");
    w.brief.text = String(text);
    w.brief.history.unshift({ id: rec.newId("bv"), author: this.settings.display_name || USER.name, note: null, created_at: rec.stamp(), chars: w.brief.text.length });
    this.host.emit("project_context_changed", { project_id: w.film.id });
  }

  private generation(w: FilmWork, sceneId: string | null, s: rec.GenSettings, media: "image" | "video"): Row {
    const r = rec.run(w.film.id, sceneId, s, "queued");
    this.host.runs.push(r);
    this.host.emit(media === "video" ? "video_run_changed" : "run_changed", { project_id: w.film.id, run_id: r.id });
    return r;
  }

  /** Moves a run of this work one state on: a finished picture run gets its pictures, a video run its video. */
  finish(r: Row): void {
    if (r.settings?.video) return this.videos.finished(r);
    const w = this.films.get(r.project_id);
    if (!w || r.status !== "done" || r.images.length > 0) return;
    const start = Math.floor(Math.random() * PICTURES.length);
    const n = Math.max(1, Math.min(4, Number(r.settings?.count) || 1));
    r.images = Array.from({ length: n }, (_, i) => rec.image(r.id, i, PICTURES[(start + i) % PICTURES.length]!, r.scene_id, r.updated_at));
    this.recount(r.project_id);
  }

  readonly answers: Record<string, Answer> = {
    ...this.canvas.answers,
    // ---- account and the shell

    // ---- scenes and Trash
    list_scenes: (a) => this.of(a.projectId).scenes.filter((s) => !s.deleted).map(strip),
    next_scene_code: (a) => {
      const codes = new Set(this.of(a.projectId).scenes.filter((s) => !s.deleted).map((s) => s.code));
      let n = 1;
      while (codes.has(`S${String(n).padStart(2, "0")}`)) n++;
      return `S${String(n).padStart(2, "0")}`;
    },
    create_scene: (a) => {
      const w = this.of(a.projectId);
      const code = String(a.code).trim();
      if (!code) refuse("A scene needs a code");
      if (w.scenes.some((s) => !s.deleted && s.code.toLowerCase() === code.toLowerCase())) refuse(`${code} already exists`);
      const s = rec.scene(w.film.id, code, String(a.title).trim(), "scene", w.scenes.filter((x) => x.kind === "scene").length);
      w.scenes.push(s);
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return strip(s);
    },
    update_scene: (a) => {
      const w = this.of(a.projectId);
      const s = w.scene(a.sceneId);
      const code = String(a.code).trim();
      if (!code) refuse("A scene needs a code");
      Object.assign(s, { code, title: String(a.title).trim(), updated_at: rec.stamp() });
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return strip(s);
    },
    delete_scene: (a) => {
      const w = this.of(a.projectId);
      const s = w.scene(a.sceneId);
      s.deleted = rec.stamp();
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return null;
    },
    restore_scene: (a) => {
      const w = this.of(a.projectId);
      const s = w.scenes.find((x) => x.id === a.sceneId) ?? refuse("That scene isn't in this project anymore");
      delete s.deleted;
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return null;
    },
    reorder_scenes: (a) => {
      const w = this.of(a.projectId);
      (a.sceneIds as string[]).forEach((id, i) => (w.scene(id).position = i));
      w.scenes.sort((x, y) => (x.kind === "scene" && y.kind === "scene" ? x.position - y.position : 0));
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return null;
    },
    set_active_scene: (a) => ((this.of(a.projectId).active = this.of(a.projectId).scene(a.sceneId).id), null),
    trash_list: (a) => {
      const w = this.of(a.projectId);
      return w.scenes
        .filter((s) => s.deleted && s.kind === "scene")
        .map((s) => ({ kind: "scene", id: s.id, name: s.title || s.code, detail: `${s.image_count} pictures`, code: s.code, picture: null, note: false, deleted_at: s.deleted }));
    },
    trash_restore: (a) => {
      if (a.kind !== "scene") refuse("That isn't in Trash anymore");
      const w = this.of(a.projectId);
      const s = w.scenes.find((x) => x.id === a.id && x.deleted) ?? refuse("That isn't in Trash anymore");
      delete s.deleted;
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return null;
    },
    export_project: (a) => {
      const w = this.of(a.projectId);
      return { folder: `${a.folder}/${w.film.slug}`, rows: 40 + this.runsOf(w.film.id).length * 3, files: this.runsOf(w.film.id).reduce((n, r) => n + r.images.length, 0), missing: [] };
    },

    // ---- the library
    create_kind: (a) => {
      const w = this.of(a.projectId);
      const name = String(a.name).trim();
      if (!name) refuse("Give the kind a name");
      const s = rec.scene(w.film.id, name, "", "k_" + name.toLowerCase().replace(/[^a-z0-9]+/g, "_"), w.scenes.length);
      w.scenes.push(s);
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return strip(s);
    },
    list_assets: (a) => this.assets(this.of(a.projectId)),
    create_asset: (a) => {
      const w = this.of(a.projectId);
      const name = cleanName(a.name, "asset");
      const folder = w.scenes.find((s) => s.id === a.kindFolderId && !s.deleted && !["scene", "asset", "variant"].includes(s.kind)) ?? refuse("Choose what kind of asset it is");
      const same = w.scenes.find((s) => s.kind === "asset" && !s.deleted && s.code.toLowerCase() === name.toLowerCase());
      if (same) refuse(`${same.code} already exists in ${w.scenes.find((k) => k.id === same.parent_id)?.code ?? folder.code}`);
      const s = rec.scene(w.film.id, name, "", "asset", 0, folder.id);
      w.scenes.push(s);
      this.host.emit("scenes_changed", { project_id: w.film.id });
      this.host.emit("assets_changed", { project_id: w.film.id });
      return s.id;
    },
    create_variant: (a) => {
      const w = this.of(a.projectId);
      const asset = w.scenes.find((s) => s.id === a.assetId && s.kind === "asset" && !s.deleted) ?? refuse("That asset is gone");
      const name = cleanName(a.name, "variant");
      const s = rec.scene(w.film.id, name, "", "variant", w.scenes.filter((v) => v.parent_id === asset.id).length, asset.id);
      w.scenes.push(s);
      this.host.emit("assets_changed", { project_id: w.film.id });
      return s.id;
    },
    mark_image: (a) => {
      const w = this.of(a.projectId);
      const img = this.image(w.film.id, a.imageId);
      const folder = w.scenes.find((s) => s.id === a.folderId && !s.deleted) ?? refuse("Choose what kind of asset it is");
      const name = String(a.name).trim();
      if (!name) refuse("Give it a name");
      let asset = w.scenes.find((s) => s.kind === "asset" && !s.deleted && s.parent_id === folder.id && s.code.toLowerCase() === name.toLowerCase());
      if (!asset) w.scenes.push((asset = rec.scene(w.film.id, name, "", "asset", 0, folder.id)));
      let holder = asset;
      if (typeof a.variant === "string" && a.variant.trim()) {
        holder = rec.scene(w.film.id, a.variant.trim(), "", "variant", 0, asset.id);
        w.scenes.push(holder);
      }
      holder.locked_image_id = img.id;
      this.host.emit("assets_changed", { project_id: w.film.id });
      return this.assets(w).find((x) => x.id === asset!.id)!;
    },
    lock_image: (a) => {
      const w = this.of(a.projectId);
      const img = this.image(w.film.id, a.imageId);
      const folder = w.scenes.find((s) => s.id === a.folderId && (s.kind === "asset" || s.kind === "variant") && !s.deleted) ?? refuse("That asset is gone");
      if (folder.kind === "asset" && w.scenes.some((v) => v.parent_id === folder.id && v.kind === "variant" && !v.deleted)) refuse(`Lock it as one of ${folder.code}'s variants`);
      folder.locked_image_id = img.id;
      this.host.emit("assets_changed", { project_id: w.film.id });
      return null;
    },
    replace_variant_image: (a) => this.answers.lock_image!({ projectId: a.projectId, folderId: a.variantId, imageId: a.imageId }),
    rename_asset: (a) => {
      const w = this.of(a.projectId);
      const asset = w.scenes.find((s) => s.id === a.assetId && s.kind === "asset" && !s.deleted) ?? refuse("That asset is gone");
      const name = String(a.name).trim();
      if (w.scenes.some((s) => s !== asset && s.kind === "asset" && !s.deleted && s.code.toLowerCase() === name.toLowerCase())) refuse(`${name} already exists`);
      asset.code = name;
      this.host.emit("assets_changed", { project_id: w.film.id });
      return null;
    },
    rename_variant: (a) => {
      const w = this.of(a.projectId);
      const v = w.scenes.find((s) => s.id === a.variantId && !s.deleted && (s.kind === "variant" || s.kind === "asset")) ?? refuse("That variant is gone");
      if (v.kind === "asset") refuse(`${v.code} has no variants to rename`);
      v.code = String(a.name).trim();
      this.host.emit("assets_changed", { project_id: w.film.id });
      return null;
    },
    reorder_variants: (a) => {
      const w = this.of(a.projectId);
      const asset = w.scenes.find((s) => s.id === a.assetId) ?? refuse("That asset is gone");
      (a.variantIds as string[]).forEach((id, i) => {
        const v = w.scenes.find((s) => s.id === id && s.parent_id === asset.id && !s.deleted) ?? refuse(`That look isn't ${asset.code}'s anymore`);
        v.position = i;
      });
      this.host.emit("assets_changed", { project_id: w.film.id });
      return null;
    },
    delete_variant: (a) => {
      const w = this.of(a.projectId);
      const v = w.scenes.find((s) => s.id === a.variantId && s.kind === "variant" && !s.deleted) ?? refuse("That variant is gone");
      v.deleted = rec.stamp();
      this.host.emit("assets_changed", { project_id: w.film.id });
      return v.parent_id;
    },
    unmark: (a) => {
      const w = this.of(a.projectId);
      const f = w.scenes.find((s) => s.id === a.variantId && (s.kind === "asset" || s.kind === "variant")) ?? refuse("That asset is gone");
      f.locked_image_id = null;
      this.host.emit("assets_changed", { project_id: w.film.id });
      return null;
    },
    run_refs: (a) => {
      const w = this.of(a.projectId);
      const r = this.findRun(a.runId);
      if (r.project_id !== w.film.id) refuse("That batch isn't in this project");
      return (r.settings.references as Row[]).map((ref) => this.refView(w.film.id, String(ref.source), ref.kind ?? "plain"));
    },

    // ---- the picture composer and runs
    ...composerAnswers((id) => {
      const w = this.of(id);
      return { composer: w.composer, film: w.film };
    }, this.checks),
    reuse_run: (a) => {
      const w = this.of(a.projectId);
      const r = this.findRun(a.runId);
      if (r.project_id !== w.film.id) refuse("That batch isn't in this project");
      if (r.source === "added") refuse("Added images have no prompt to reuse");
      const state = w.composer.reuse(r.settings);
      this.host.emit("generator_changed", { project_id: w.film.id });
      return state;
    },
    resolve_refs: (a) =>
      (a.refs as unknown[]).map((r) =>
        typeof r === "string" ? this.refView(this.of(a.projectId).film.id, r) : this.refView(this.of(a.projectId).film.id, String((r as Row)?.source ?? ""), (r as Row)?.kind ?? "plain"),
      ),
    generate_with: (a) => this.generation(this.of(a.projectId), typeof a.sceneId === "string" ? a.sceneId : this.of(a.projectId).active, a.settings as rec.GenSettings, "image").id,
    list_runs: (a) => this.visible(this.runsOf(this.of(a.projectId).film.id)).slice(0, typeof a.limit === "number" ? a.limit : 200),
    liked_runs: (a) =>
      this.visible(this.runsOf(this.of(a.projectId).film.id))
        .map((r) => ({ ...r, images: r.images.filter((i: Row) => i.liked) }))
        .filter((r) => r.images.length > 0),
    scene_runs: (a) => this.sceneRuns(a),
    scene_runs_page: (a) => {
      const all = this.sceneRuns({ ...a, limit: undefined });
      const key = (r: Row) => r.created_at + r.id;
      const before = a.before ? key(a.before) : null;
      const since = a.since ? key(a.since) : null;
      const page = all.filter((r) => (before === null || key(r) < before) && (since === null || key(r) > since));
      return typeof a.limit === "number" && a.limit >= 0 ? page.slice(0, a.limit) : since ? page : page.slice(0, 200);
    },
    confirm_run: (a) => {
      const r = this.findRun(a.runId);
      if (r.status === "cancelled") refuse("This card was declined or replaced; nothing was generated");
      return this.moveRun(a.runId, (x) => x.status === "awaiting_confirm", "queued");
    },
    decline_run: (a) => {
      const r = this.findRun(a.runId);
      if (r.status !== "awaiting_confirm" && r.status !== "cancelled") refuse("Already confirmed; it is generating");
      if (r.status === "awaiting_confirm") r.status_note = "Declined";
      return this.moveRun(a.runId, (x) => x.status === "awaiting_confirm", "cancelled");
    },
    cancel_run: (a) => this.moveRun(a.runId, (r) => IN_PROGRESS.includes(r.status), "cancelled"),
    retry_run: (a) => {
      const r = this.findRun(a.runId);
      if (!["failed", "unknown", "cancelled"].includes(r.status)) refuse("That can't be done right now. Try again.");
      const again = rec.run(r.project_id, r.scene_id, r.settings, "queued", { retry_of: r.id });
      this.host.runs.push(again);
      this.host.emit("run_changed", { project_id: r.project_id, run_id: again.id });
      return again.id;
    },
    check_again: (a) => (this.findRun(a.runId), null),
    reconcile_run: (a) => {
      const r = this.findRun(a.runId);
      if (r.status !== "unknown") return "cant_tell";
      r.status = "failed";
      this.host.emit("run_changed", { project_id: r.project_id, run_id: r.id });
      return "never_made";
    },
    retry_download: (a) => {
      if (this.findRun(a.runId).status !== "collect_failed") refuse("Only a batch whose images didn't arrive can fetch them again");
      return this.moveRun(a.runId, () => true, "collecting");
    },
    settle_run: (a) => {
      const r = this.findRun(a.runId);
      if (r.project_id !== this.of(a.projectId).film.id) refuse("That batch no longer exists");
      if (r.status !== "collect_failed" || r.images.length === 0) refuse("Only a batch that didn't finish can let its missing images go");
      return this.moveRun(a.runId, () => true, "done");
    },
    hide_run: (a) => {
      const r = this.host.runs.find((x) => x.id === a.runId) ?? refuse("That batch isn't in this project");
      if (r.project_id !== this.of(a.projectId).film.id) refuse("That batch isn't in this project");
      if (IN_PROGRESS.includes(r.status)) refuse("This batch isn't finished. Cancel it first.");
      r.hidden = rec.stamp();
      this.recount(r.project_id);
      this.host.emit("run_changed", { project_id: r.project_id, run_id: r.id });
      return null;
    },
    unhide_run: (a) => {
      const r = this.host.runs.find((x) => x.id === a.runId) ?? refuse("That batch isn't in this project");
      if (r.project_id !== this.of(a.projectId).film.id) refuse("That batch isn't in this project");
      delete r.hidden;
      this.recount(r.project_id);
      this.host.emit("run_changed", { project_id: r.project_id, run_id: r.id });
      return null;
    },

    // ---- pictures
    set_liked: (a) => this.setLiked(a.projectId, a.imageId, Boolean(a.liked)),
    restore_cards: (a) => {
      const img = this.setLiked(a.projectId, a.imageId, true).image;
      this.canvas.putBack(this.of(a.projectId).film.id, img.id, Array.isArray(a.cards) ? a.cards : []);
      return null;
    },
    hide_images: (a) => this.hideImages(a, true),
    unhide_images: (a) => this.hideImages(a, false),
    move_images: (a) => {
      const w = this.of(a.projectId);
      const target = w.scene(a.sceneId);
      const moved: string[] = [];
      for (const id of a.imageIds as string[]) {
        const img = this.image(w.film.id, id);
        img.scene_id = target.id;
        if (!moved.includes(img.run_id)) moved.push(img.run_id);
      }
      this.recount(w.film.id);
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return moved;
    },
    add_images: (a) => this.addImages(a.projectId, a.sceneId ?? null, (a.paths as string[]).length, String(a.from)),
    add_image_bytes: (a) => this.addImages(a.projectId, a.sceneId ?? null, 1, String(a.from)),
    list_added: (a) =>
      this.visible(this.runsOf(this.of(a.projectId).film.id).filter((r) => r.source === "added")).flatMap((r) =>
        r.images.map((i: Row) => ({ image: i, home: i.scene_id, from: r.added_from, created_at: i.created_at })),
      ),
    film_references: (a) =>
      this.visible(this.runsOf(this.of(a.projectId).film.id).filter((r) => r.source === "added")).flatMap((r) =>
        r.images.filter((i: Row) => i.scene_id === null).map((i: Row) => ({ image: i, label: null, kind: "added" })),
      ),
    export_image: (a) => (this.image(this.of(a.projectId).film.id, a.imageId), null),

    // ---- canvas, notes and the bell
    note_reply: (a) => {
      const w = this.of(a.projectId);
      const root = this.canvasNotes(w).find((n) => n.id === a.noteId && n.parent_id === null) ?? refuse("That note is gone");
      const reply = rec.canvasNote({ canvas_id: root.canvas_id, image_id: root.image_id, text: this.words(a.text, "A reply needs some words"), parent_id: root.id });
      root.replies.push(reply);
      this.repliesChanged(w.film.id);
      return reply;
    },
    note_reply_edit: (a) => {
      const w = this.of(a.projectId);
      const text = this.words(a.text, "A reply needs some words");
      const reply = this.canvasNotes(w).flatMap((n) => n.replies as Row[]).find((r) => r.id === a.replyId) ?? refuse("That reply is gone");
      this.canvas.ownReply(w, reply, "change");
      reply.text = text;
      reply.updated_at = rec.stamp();
      this.repliesChanged(w.film.id);
      return reply;
    },
    note_reply_delete: (a) => {
      const w = this.of(a.projectId);
      const root = this.canvasNotes(w).find((n) => (n.replies as Row[]).some((r) => r.id === a.replyId)) ?? refuse("That reply is gone");
      this.canvas.ownReply(w, (root.replies as Row[]).find((r) => r.id === a.replyId)!, "delete");
      root.replies = (root.replies as Row[]).filter((r) => r.id !== a.replyId);
      this.repliesChanged(w.film.id);
      return null;
    },
    assign_scene: (a) => {
      const w = this.of(a.projectId);
      const s = w.scene(a.sceneId);
      if (s.kind !== "scene") refuse("That scene isn't in this project anymore");
      s.assignee = typeof a.userId === "string" && a.userId.trim() ? { user_id: a.userId.trim(), name: String(a.name ?? "").trim().slice(0, 80) || "Someone", photo_url: null, you: a.userId === USER.id } : null;
      this.host.emit("scenes_changed", { project_id: w.film.id });
      return strip(s);
    },
    approve_shot: (a) => {
      const w = this.of(a.projectId);
      if (w.film.role && !["owner", "admin"].includes(w.film.role)) refuse("Only people with full access can approve");
      const node = [...w.canvases.values()].flatMap((c) => c.nodes).find((n) => n.id === a.shotId && n.kind === "shot") ?? refuse("That shot is gone");
      const c = [...w.canvases.values()].find((x) => x.nodes.includes(node))!;
      const frame = this.canvas.frameOf(c, node);
      if (a.approve && !frame) refuse("This shot has no frame yet");
      node.approval = a.approve ? { image_id: frame, by_id: USER.id, by: USER.name, mine: true, photo_url: null, at: rec.stamp() } : null;
      c.revision += 1;
      this.host.emit("canvas_changed", { project_id: w.film.id, canvas_id: c.id, revision: c.revision, origin: "you", op_id: null });
      return null;
    },

    // ---- uploads and documents
    add_upload: (a) => this.addUpload(a.projectId, String(a.path)),
    add_upload_bytes: (a) => this.addUpload(a.projectId, PICTURES[0]!),
    list_uploads: (a) => [...this.of(a.projectId).uploads].reverse(),
    list_files: (a) => this.of(a.projectId).files.filter((f) => f.in_project && !f.deleted).map(strip).reverse(),
    add_files: (a) => {
      const w = this.of(a.projectId);
      return (a.paths as string[]).map((p) => {
        const f = rec.projectFile(w.film.id, p.slice(p.lastIndexOf("/") + 1) || "file", p, Boolean(a.inProject));
        w.files.push(f);
        return f;
      });
    },
    add_file_bytes: (a) => {
      const w = this.of(a.projectId);
      const name = String(a.name || "file");
      const f = rec.projectFile(w.film.id, name, `${w.film.dir}/files/${name}`, a.inProject === true);
      w.files.push(f);
      return f;
    },
    delete_file: (a) => {
      const w = this.of(a.projectId);
      const f = w.files.find((x) => x.id === a.fileId && !x.deleted) ?? refuse("That document is gone");
      f.deleted = true;
      this.host.emit("project_context_changed", { project_id: w.film.id });
      return null;
    },
    rename_file: (a) => {
      const w = this.of(a.projectId);
      const f = w.files.find((x) => x.id === a.fileId && !x.deleted) ?? refuse("That document is gone");
      const name = String(a.name).trim();
      if (!name) refuse("A document needs a name");
      f.name = name;
      this.host.emit("project_context_changed", { project_id: w.film.id });
      return strip(f);
    },
    keep_file: (a) => {
      const w = this.of(a.projectId);
      const f = w.files.find((x) => x.id === a.fileId && !x.deleted) ?? refuse("That document is gone");
      f.in_project = true;
      this.host.emit("project_context_changed", { project_id: w.film.id });
      return null;
    },
    open_file: (a) => (this.of(a.projectId).files.find((x) => x.id === a.fileId) ?? refuse("That document is gone"), null),

    // ---- the Brief and its file
    get_brief: (a) => this.briefOf(this.of(a.projectId)),
    save_brief: (a) => {
      const w = this.of(a.projectId);
      this.saveBrief(w, a.text, a.loadedHash);
      return this.briefOf(w);
    },
    undo_brief: (a) => {
      const w = this.of(a.projectId);
      if (w.brief.history.length < 2) refuse("There's nothing to undo");
      w.brief.history.shift();
      this.host.emit("project_context_changed", { project_id: w.film.id });
      return this.briefOf(w);
    },
    draft_brief: (a) => {
      const w = this.of(a.projectId);
      if (!w.files.some((f) => f.in_project && !f.deleted)) return null;
      w.brief.drafting = true;
      this.host.emit("brief_drafting", { project_id: w.film.id, state: "drafting", message: null });
      return null;
    },
    context_read: (a) => this.contextFile(this.of(a.projectId)),
    context_save: (a) => {
      const w = this.of(a.projectId);
      this.saveBrief(w, a.text, a.loadedHash);
      return this.contextFile(w);
    },
    context_create: (a) => {
      const w = this.of(a.projectId);
      if (w.brief.text) refuse("A context file already exists there. Attach it instead.");
      this.saveBrief(w, a.text, null);
      return this.contextFile(w);
    },
    context_take_ownership: (a) => {
      const w = this.of(a.projectId);
      if (w.context.owner) refuse("This context file already has an owner");
      w.context.owner = { install: "this-computer", name: "this computer" };
      return this.contextFile(w);
    },
    context_set_path: (a) => {
      const w = this.of(a.projectId);
      if (w.film.account !== null) refuse("This film's Brief stays with the film");
      w.context.path = String(a.path);
      return this.contextFile(w);
    },

    // ---- sync and presence
    project_saved: (a) => (this.of(a.projectId), true),

    // ---- people
    project_access: (a) => {
      const w = this.of(a.projectId);
      // A film only on this computer has no role.
      const role = w.film.account === null ? {} : { role: w.film.role ?? "owner" };
      return { development: w.film.role !== "viewer", owner: w.film.owner?.name ?? (w.film.account === null ? USER.name : null), ...role };
    },

    // ---- videos
    ...this.videos.answers,
  };

  /** Someone else saved the Brief: a new version by "Ben Ortiz", announced as the core does. */
  editBriefOutside(projectId: string, text: string): void {
    const w = this.of(projectId);
    w.brief.text = text;
    w.brief.history.unshift({ id: rec.newId("bv"), author: "Ben Ortiz", note: null, created_at: rec.stamp(), chars: text.length });
    this.host.emit("project_context_changed", { project_id: w.film.id });
  }

  /** Ends a running draft: its text as a new version, or a failure with `failed` (null: no message). */
  endDraft(projectId: string, text: string | null, failed?: string | null): void {
    const w = this.of(projectId);
    w.brief.drafting = false;
    if (text !== null) {
      w.brief.text = text;
      w.brief.history.unshift({ id: rec.newId("bv"), author: "Assistant", note: null, created_at: rec.stamp(), chars: text.length });
    }
    this.host.emit("brief_drafting", { project_id: w.film.id, state: text !== null ? "done" : "failed", message: failed ?? null });
  }

  /** A reply thread changed: the film's canvases, then the bell. */
  private repliesChanged(projectId: string): void {
    this.host.emit("canvas_changed", { project_id: projectId, canvas_id: null, revision: null, origin: "you", op_id: null });
    this.host.emit("notifications_changed");
  }

  /** Unliking takes the picture's cards off every canvas and answers them, announced canvas by canvas. */
  private setLiked(projectId: unknown, imageId: unknown, liked: boolean): { image: Row; removed: Row[] } {
    const w = this.of(projectId);
    const img = this.image(w.film.id, imageId);
    img.liked = liked;
    img.liked_at = img.liked ? (img.liked_at ?? rec.stamp()) : null;
    const { removed, revs } = liked ? { removed: [], revs: [] } : this.canvas.takeOff(w.film.id, img.id);
    this.host.emit("run_changed", { project_id: w.film.id, run_id: img.run_id });
    for (const r of revs) this.host.emit("canvas_changed", { project_id: w.film.id, ...r, origin: "you", op_id: null });
    this.host.emit("canvas_changed", { project_id: w.film.id, canvas_id: null, revision: null, origin: null, op_id: null });
    return { image: strip(img), removed };
  }

  /** A run moves to `to` when `may` says it can, and is announced either way. */
  private moveRun(runId: unknown, may: (r: Row) => boolean, to: string): null {
    const r = this.findRun(runId);
    if (may(r)) r.status = to;
    this.host.emit("run_changed", { project_id: r.project_id, run_id: r.id });
    return null;
  }

  private sceneRuns(a: Args): Row[] {
    const w = this.of(a.projectId);
    const s = w.scene(a.sceneId);
    const kids = w.scenes.filter((x) => x.parent_id === s.id && x.kind === "variant").map((x) => x.id);
    const runs = this.visible(this.runsOf(w.film.id).filter((r) => !r.settings?.video && (r.scene_id === s.id || kids.includes(r.scene_id))));
    const liked = a.likedOnly ? runs.map((r) => ({ ...r, images: r.images.filter((i: Row) => i.liked) })).filter((r) => r.images.length) : runs;
    return liked.slice(0, typeof a.limit === "number" ? a.limit : 200);
  }

  private hideImages(a: Args, hide: boolean): null {
    const w = this.of(a.projectId);
    for (const id of a.imageIds as string[]) {
      const img = this.image(w.film.id, id);
      if (hide) img.hidden = rec.stamp();
      else delete img.hidden;
    }
    this.recount(w.film.id);
    this.host.emit("scenes_changed", { project_id: w.film.id });
    return null;
  }

  private addImages(projectId: unknown, sceneId: unknown, n: number, from: string): Row[] {
    const w = this.of(projectId);
    const home = typeof sceneId === "string" && sceneId ? w.scene(sceneId).id : null;
    if (!["computer", "pasted", "chat"].includes(from)) refuse("unknown source " + from);
    const paths = Array.from({ length: Math.max(1, n) }, (_, i) => PICTURES[(w.uploads.length + i) % PICTURES.length]!);
    const r = w.made(this.host, home, "", paths, rec.stamp());
    Object.assign(r, { source: "added", model_id: "added", added_from: from });
    this.recount(w.film.id);
    this.host.emit("run_changed", { project_id: w.film.id, run_id: r.id });
    return r.images.map(strip);
  }

  private addUpload(projectId: unknown, path: string): Row {
    const w = this.of(projectId);
    const u = rec.upload(path);
    w.uploads.push(u);
    return u;
  }


}

/** A record without the mock's own bookkeeping (hidden, deleted and frame marks). */
function strip(r: Row): Row {
  const { hidden: _h, deleted: _d, frame_index: _f, approved: _a, ...rest } = r;
  return rest;
}

/** An asset's or variant's name as the core keeps it: blanks collapsed, at most 40 characters, no @ or ·. */
function cleanName(raw: unknown, what: "asset" | "variant"): string {
  const name = String(raw ?? "").replace(/\s+/g, " ").trim();
  if (!name) refuse(`Give the ${what} a name`);
  if ([...name].length > 40) refuse(`${what === "asset" ? "Asset" : "Variant"} names are at most 40 characters`);
  if (/[@·]/.test(name)) refuse("Names can't contain @ or ·");
  return name;
}
