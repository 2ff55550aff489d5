// The sidebar's rows: the film's folders flattened under their sections, as the list shows them.

import { getView, setView } from "../view";
import { isKind, isScene, type Folder } from "./texts";

export type Section = "development" | "pre" | "production";
export const SECTIONS: { id: Section; name: string }[] = [
  { id: "development", name: "Development" },
  { id: "pre", name: "Pre-production" },
  { id: "production", name: "Production" },
];

export type Row =
  | { type: "head"; key: string; section: Section; name: string; open: boolean }
  | { type: "film"; key: string }
  | { type: "new"; key: string; section: "pre" | "production" }
  | { type: "new-asset"; key: string; folder: Folder }
  | { type: "kind"; key: string; folder: Folder; open: boolean }
  | { type: "asset"; key: string; folder: Folder; count: number }
  | { type: "scene"; key: string; folder: Folder; open: boolean }
  | { type: "images"; key: string; folder: Folder }
  | { type: "video"; key: string; folder: Folder };

/** What the sidebar keeps: closed sections of the film and the open state of kinds and scenes. */
export interface Tree {
  closed: Section[];
  open: Record<string, boolean>;
}

// The view state names the sections as the film's structure does.
const SECTION_KEYS: Record<Section, string> = { development: "development", pre: "assets", production: "scenes" };
const sectionKey = (film: string, s: Section) => `quorvella.section.${film}.${SECTION_KEYS[s]}`;
const branchKey = (id: string) => "quorvella.tree." + id;

export function treeOf(film: string, folders: readonly Folder[]): Tree {
  const closed = SECTIONS.map((s) => s.id).filter((s) => getView<boolean>(sectionKey(film, s), true) === false);
  const open: Record<string, boolean> = {};
  for (const f of folders) {
    const kept = getView<boolean | null>(branchKey(f.id), null);
    if (kept !== null) open[f.id] = kept;
  }
  return { closed, open };
}

/** Keeps what changed between two trees. */
export function keepTree(film: string, before: Tree, after: Tree): void {
  for (const s of SECTIONS.map((x) => x.id)) {
    if (before.closed.includes(s) !== after.closed.includes(s)) setView(sectionKey(film, s), !after.closed.includes(s));
  }
  for (const [id, open] of Object.entries(after.open)) if (before.open[id] !== open) setView(branchKey(id), open);
}

/** What the sidebar is making: a kind, a scene, or an asset in the kind of this id. */
export type Adding = "pre" | "production" | { kind: string } | null;

/** Kinds are open unless closed; scenes closed unless opened; the active row's parents open themselves. */
export function sidebarRows(all: readonly Folder[], tree: Tree, active: string | null, adding: Adding): Row[] {
  const rows: Row[] = [];
  // Children by parent, once: a film may hold thousands of assets.
  const children = new Map<string | null, Folder[]>();
  for (const f of all) {
    const list = children.get(f.parent_id);
    if (list) list.push(f);
    else children.set(f.parent_id, [f]);
  }
  const byId = new Map(all.map((f) => [f.id, f]));
  const activeFolder = active ? byId.get(active) : undefined;
  let activeKind: string | undefined;
  for (let f = activeFolder; f && !activeKind; f = f.parent_id ? byId.get(f.parent_id) : undefined) if (isKind(f)) activeKind = f.id;
  const head = (section: Section, name: string) => {
    const open = !tree.closed.includes(section);
    rows.push({ type: "head", key: "head:" + section, section, name, open });
    return open;
  };
  if (head("development", "Development")) rows.push({ type: "film", key: "film" });
  if (head("pre", "Pre-production")) {
    if (adding === "pre") rows.push({ type: "new", key: "new:pre", section: "pre" });
    for (const kind of all.filter(isKind)) {
      const making = typeof adding === "object" && adding?.kind === kind.id;
      const shown = (tree.open[kind.id] ?? true) || activeKind === kind.id || making;
      rows.push({ type: "kind", key: kind.id, folder: kind, open: shown });
      if (!shown) continue;
      if (making) rows.push({ type: "new-asset", key: "new:" + kind.id, folder: kind });
      for (const asset of children.get(kind.id) ?? []) {
        if (asset.kind !== "asset") continue;
        const variants = (children.get(asset.id) ?? []).filter((v) => v.kind === "variant");
        rows.push({ type: "asset", key: asset.id, folder: asset, count: asset.image_count + variants.reduce((n, v) => n + v.image_count, 0) });
      }
    }
  }
  if (head("production", "Production")) {
    if (adding === "production") rows.push({ type: "new", key: "new:production", section: "production" });
    for (const scene of all.filter(isScene).sort((a, b) => a.position - b.position)) {
      const open = (tree.open[scene.id] ?? false) || scene.id === active;
      rows.push({ type: "scene", key: scene.id, folder: scene, open });
      if (open) {
        rows.push({ type: "images", key: scene.id + ":images", folder: scene });
        rows.push({ type: "video", key: scene.id + ":video", folder: scene });
      }
    }
  }
  return rows;
}
