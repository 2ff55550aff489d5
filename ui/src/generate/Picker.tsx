import { useEffect, useMemo, useState } from "react";
import { useQuery } from "../cache";
import { ops } from "../commands";
import { pickImages } from "../files";
import { SizedPicture } from "../media";
import { Dialog, Hud, sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import type { Picture, Run } from "./runs";
import type { ModelRow } from "./settings";

// Under the runs: an added picture is a run of its own, so its "run_changed" renews the list.
export const addedKey = (film: string) => ["runs", film, "added"];

interface Folder {
  id: string;
  code: string;
  title: string;
  kind: string;
  parent_id: string | null;
  deleted?: boolean;
}
interface AssetView {
  id: string;
  name: string;
  kind: string;
  variants: { id: string; label: string; image_id: string | null; thumb_path: string | null; path: string | null }[];
}
interface Tile {
  key: string;
  source: string;
  path: string;
  thumb: string | null;
  text: string;
}

type Source = { kind: "recent" | "liked" | "added" | "everywhere" } | { kind: "assets" } | { kind: "scene"; id: string; liked: boolean };

const pictureTile = (p: Picture, text: string): Tile => ({ key: p.id, source: "img:" + p.id, path: p.path, thumb: p.thumb_path, text });

/** The reference picker: pictures from the film's places, chosen and added as references at once. */
export function Picker(props: {
  film: string;
  model: ModelRow | undefined;
  taken: string[];
  onAdd: (sources: string[]) => Promise<void>;
  onClose: () => void;
  action?: string;
}) {
  const { film, model, taken, onAdd, onClose } = props;
  const [source, setSource] = useState<Source>({ kind: "recent" });
  const [search, setSearch] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const runs = useQuery<Run[]>(["runs", film], () => ops.listRuns(film)).data ?? [];
  const liked = useQuery<Run[]>(["liked_runs", film], () => ops.likedRuns(film)).data ?? [];
  const added = useQuery<{ image: Picture; from: string | null }[]>(addedKey(film), () => ops.listAdded(film)).data ?? [];
  const folders = (useQuery<Folder[]>(["scenes", film], () => ops.listScenes(film)).data ?? []).filter((f) => f.kind === "scene" && !f.deleted);
  const assets = useQuery<AssetView[]>(["assets", film], () => ops.listAssets(film)).data ?? [];
  const drops = useUi((s) => s.pickerDrops) as string[];

  // Pictures dropped on the picker are added to the film and shown under "Added".
  useEffect(() => {
    if (drops.length === 0) return;
    useUi.setState({ pickerDrops: [] });
    void ops.addImages(film, null, drops, "computer").then(() => setSource({ kind: "added" }), sayFailure);
  }, [drops, film]);

  const tiles: Tile[] = useMemo(() => {
    const fromRuns = (list: Run[], keep: (r: Run, p: Picture) => boolean = () => true) =>
      list.flatMap((r) => r.images.filter((p) => keep(r, p)).map((p) => pictureTile(p, r.prompt)));
    switch (source.kind) {
      case "recent":
        return fromRuns(runs.slice(0, 50));
      case "everywhere":
        return fromRuns(runs);
      case "liked":
        return fromRuns(liked);
      case "added":
        return added.map((a) => pictureTile(a.image, a.from ?? ""));
      case "assets":
        return assets.flatMap((a) =>
          a.variants.filter((v) => v.image_id && v.path).map((v) => ({ key: v.id, source: "var:" + v.id, path: v.path!, thumb: v.thumb_path, text: v.label })),
        );
      case "scene":
        return fromRuns(source.liked ? liked : runs, (_, p) => p.scene_id === source.id);
    }
  }, [source, runs, liked, added, assets]);
  const q = search.trim().toLowerCase();
  const shown = q ? tiles.filter((t) => t.text.toLowerCase().includes(q)) : tiles;
  const max = model?.max_references ?? Infinity;
  const room = Math.max(0, max - taken.length - chosen.length);
  const full = room === 0;

  const empty =
    q ? (source.kind === "assets" ? "No names match." : "No prompts match.")
    : source.kind === "added" ? "Nothing added yet"
    : source.kind === "assets" ? "Nothing locked here yet. Mark an image with M."
    : source.kind === "liked" || (source.kind === "scene" && source.liked) ? "Nothing liked yet."
    : source.kind === "scene" ? "Nothing here yet"
    : "Nothing generated yet.";

  const toggle = (t: Tile) => setChosen((c) => (c.includes(t.source) ? c.filter((x) => x !== t.source) : full ? c : [...c, t.source]));
  const side = (label: string, s: Source, on: boolean) => (
    <button type="button" className={"picker-source" + (on ? " on" : "")} aria-pressed={on} onClick={() => setSource(s)}>
      {label}
    </button>
  );

  return (
    <Hud>
      <Dialog label="Add references" className="dialog picker" onClose={onClose}>
        <div className="picker-body" data-drop="picker" data-picker>
          <nav className="picker-sources">
            {side("Recent", { kind: "recent" }, source.kind === "recent")}
            {side("Liked", { kind: "liked" }, source.kind === "liked")}
            {side("Added", { kind: "added" }, source.kind === "added")}
            <h4>ASSETS</h4>
            {side("Assets", { kind: "assets" }, source.kind === "assets")}
            <h4>SCENES</h4>
            {folders.map((f) => (
              <div key={f.id} className="picker-scene">
                <span>{f.code}</span>
                {side("Shots", { kind: "scene", id: f.id, liked: false }, source.kind === "scene" && source.id === f.id && !source.liked)}
                {side("Liked", { kind: "scene", id: f.id, liked: true }, source.kind === "scene" && source.id === f.id && source.liked)}
              </div>
            ))}
            {side("EVERYWHERE", { kind: "everywhere" }, source.kind === "everywhere")}
          </nav>
          <section className="picker-main">
            <input
              type="search"
              aria-label={source.kind === "assets" ? "Search names" : "Search prompts"}
              placeholder={source.kind === "assets" ? "Search names" : "Search prompts"}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            <div className="picker-tiles">
              {shown.length === 0 && <p className="empty">{empty}</p>}
              {shown.map((t) => {
                const already = taken.includes(t.source);
                const at = chosen.indexOf(t.source);
                return (
                  <button
                    key={t.key}
                    type="button"
                    className={"picker-tile" + (at >= 0 ? " chosen" : "")}
                    disabled={already}
                    aria-label={already ? "Already a reference" : at >= 0 ? "Selected " + (at + 1) : "Select"}
                    title={t.text}
                    onClick={() => toggle(t)}
                  >
                    <SizedPicture path={t.path} thumb={t.thumb} size={256} />
                    {at >= 0 && <span className="picker-number">{at + 1}</span>}
                    {already && <span className="picker-already">Already a reference</span>}
                  </button>
                );
              })}
            </div>
            <div className="picker-drop">
              Drop images here · PNG, JPEG, WebP or HEIC ·
              <button type="button" className="quiet" onClick={() => void pickImages().then((paths) => paths.length && useUi.setState({ pickerDrops: paths }))}>
                {" Choose…"}
              </button>
            </div>
          </section>
        </div>
        <footer className="picker-foot">
          <span>
            {`${chosen.length} selected`}
            {model && Number.isFinite(max) && ` · ${model.label} takes ${max} references${full ? "; the generator is full" : ` · ${room} more fit`}`}
          </span>
          <span className="spacer" />
          <button type="button" className="quiet" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={chosen.length === 0} onClick={() => void onAdd(chosen).then(onClose)}>
            {props.action ?? (chosen.length > 1 ? "Add " + chosen.length : "Add")}
          </button>
        </footer>
      </Dialog>
    </Hud>
  );
}

export interface Suggestion {
  token: string;
  label: string;
  source: string | null;
  thumb: string | null;
}

/** What "@" offers: the references by position, then the assets whose names start with the text. */
export function suggestions(typed: string, refs: { source: string; thumb_path: string | null }[], assets: AssetView[]): Suggestion[] {
  const q = typed.toLowerCase();
  const out: Suggestion[] = refs.map((r, i) => ({ token: "img" + (i + 1), label: "Reference " + (i + 1), source: r.source, thumb: r.thumb_path }));
  for (const a of assets)
    for (const v of a.variants)
      if (v.image_id) out.push({ token: v.label.replace(/\s+/g, ""), label: v.label, source: "var:" + v.id, thumb: v.thumb_path });
  return q ? out.filter((s) => s.token.toLowerCase().startsWith(q) || s.label.toLowerCase().startsWith(q)) : out;
}
