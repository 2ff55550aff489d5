import { useEffect, useMemo, useRef, useState } from "react";
import { cache, notesKey, openNotes, useQuery, type Key } from "../cache";
import { ops } from "../commands";
import { getView, setView } from "../view";
import { SizedPicture } from "../media";
import { sayFailure } from "../shell/hud";
import { useUi, type ComparedPicture } from "../ui";
import { copyPicture, deletePictures, like, reuse, saveImage } from "../generate/Batches";
import { useModels } from "../generate/Composer";
import { addReference, resolvedKey, type RefView } from "../generate/generator";
import type { Picture, Run } from "../generate/runs";
import { makeVideo } from "../video/Composer";
import { assetWord } from "../film/texts";
import "./viewer.css";

interface From {
  list?: Picture[];
  where?: string;
  group?: string | null;
}

interface Folder {
  id: string;
  code: string;
  title: string;
  kind: string;
  parent_id: string | null;
  locked_image_id: string | null;
}

interface AssetView {
  id: string;
  folder_id: string;
  kind: string;
  name: string;
  has_variants: boolean;
  variants: { id: string; name: string; label: string; image_id: string | null }[];
}

const PANEL_KEY = "quorvella.viewer.panel";

/** Where an added picture came from: "Added · " and its source. */
const addedLine = (run: Run) => "Added · " + ((run as unknown as { added_from?: string | null }).added_from ?? "");
const ZOOMS = [0.25, 0.5, 1, 2, 4];

/** The asset and variant a picture of an asset's own tab is locked as. */
function targetOf(p: Picture, folders: Folder[], assets: AssetView[]): { asset: AssetView; variant: AssetView["variants"][number] } | null {
  const home = folders.find((f) => f.id === p.scene_id);
  if (!home || (home.kind !== "asset" && home.kind !== "variant")) return null;
  const asset = assets.find((a) => a.id === (home.kind === "asset" ? home.id : home.parent_id));
  if (!asset) return null;
  const variant = home.kind === "variant" ? asset.variants.find((v) => v.id === home.id) : asset.variants[0];
  return variant ? { asset, variant } : null;
}

/** A reference of the run: a picture of the film (an asset's as it was sent) or an upload ("up:" + its id). */
function comparedPicture(r: RefView): ComparedPicture {
  const upload = !r.image_id && r.source.startsWith("up:") ? r.source.slice(3) : null;
  return { imageId: r.image_id, uploadId: upload, thumb: r.thumb_path };
}

export function Viewer({ film }: { film: string }) {
  const inspecting = useUi((s) => s.inspecting) as Picture | null;
  const from = (useUi((s) => s.inspectFrom) ?? {}) as From;
  const marking = useUi((s) => s.marking) as Picture | null;
  const picture = inspecting ?? marking;
  // The pictures left by opening a reference from the details panel, the latest last.
  const [back, setBack] = useState<{ picture: Picture; from: From }[]>([]);
  useEffect(() => {
    if (!picture) setBack([]);
  }, [picture]);
  if (!picture) return null;
  return <Open film={film} picture={picture} from={inspecting ? from : { list: [picture] }} marking={marking !== null} back={back} setBack={setBack} />;
}

type Back = { picture: Picture; from: From }[];

function Open({ film, picture, from, marking, back, setBack }: { film: string; picture: Picture; from: From; marking: boolean; back: Back; setBack: (b: Back) => void }) {
  const list = from.list ?? [];
  const at = list.findIndex((p) => p.id === picture.id);
  const runs = useQuery<Run[]>(["runs", film], () => ops.listRuns(film)).data ?? [];
  const run = runs.find((r) => r.id === picture.run_id);
  // The picture as the list shows it now (liked may have changed).
  const live = run?.images.find((i) => i.id === picture.id) ?? picture;
  const folders = useQuery<Folder[]>(["scenes", film], () => ops.listScenes(film)).data ?? [];
  const assets = useQuery<AssetView[]>(["assets", film], () => ops.listAssets(film)).data ?? [];
  const notes = useQuery<{ image_id?: string | null; done_at?: string | null }[]>(notesKey(film, [picture.id]) as Key, () => ops.imageNotes(film, [picture.id])).data ?? [];
  const noteCount = openNotes(notes).get(picture.id) ?? 0;
  const [panel, setPanel] = useState<boolean>(() => getView(PANEL_KEY, false));
  const [fit, setFit] = useState(true);
  const [zoom, setZoom] = useState(2);
  const [compare, setCompare] = useState<RefView | null>(null);
  const refs = useQuery<RefView[]>(resolvedKey(film, "run", picture.run_id), () => (run && run.source !== "added" ? ops.runRefs(film, picture.run_id) : Promise.resolve([]))).data ?? [];
  const target = targetOf(live, folders, assets);
  const models = useModels();
  const locked = assets.flatMap((a) => a.variants.filter((v) => v.image_id === picture.id).map((v) => v.label));
  const box = useRef<HTMLDivElement>(null);

  const close = () => useUi.setState({ inspecting: null, inspectFrom: null, marking: null });
  const ask = () => (useUi.getState().discuss(live, compare && comparedPicture(compare)), close());
  const go = (p: Picture) => useUi.getState().inspect(p, from);
  // A reference that is a picture of the film opens in its place; Escape comes back.
  const pictureOf = (r: RefView) => (r.image_id ? runs.flatMap((x) => x.images).find((i) => i.id === r.image_id) : undefined);
  const openRef = (r: RefView) => {
    const p = pictureOf(r);
    if (!p) return setCompare(r);
    setCompare(null);
    setBack([...back, { picture, from }]);
    go(p);
  };
  const stepBack = () => {
    const last = back[back.length - 1]!;
    setBack(back.slice(0, -1));
    useUi.getState().inspect(last.picture, last.from);
  };
  const step = (d: number) => {
    const next = list[at + d];
    if (at >= 0 && next) go(next);
  };
  const togglePanel = () => setPanel((v) => (setView(PANEL_KEY, !v), !v));

  const onMark = () => {
    if (target && !target.variant.image_id) {
      void ops.lockImage(film, target.variant.id, picture.id).then(() => useUi.getState().say("Locked as " + target.variant.label, "info"), sayFailure);
      return;
    }
    useUi.getState().mark(live);
  };

  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const t = e.target as HTMLElement | null;
    if (t && (t.closest("input, textarea, select, [contenteditable=true]") || t.closest("[data-mark-form]"))) return;
    if (document.querySelector('[role="alertdialog"], [role="menu"]')) return;
    const cmd = e.metaKey || e.ctrlKey;
    const k = e.key.toLowerCase();
    let done = true;
    if (e.key === "Escape") {
      if (compare) setCompare(null);
      else if (back.length) stepBack();
      else close();
    } else if (e.key === " ") close();
    else if (e.key === "ArrowRight") step(1);
    else if (e.key === "ArrowLeft") step(-1);
    else if (cmd && k === "s") void saveImage(film, live, run?.prompt ?? "");
    else if (cmd && e.key === "Backspace") void deletePictures(film, [live]).then(() => undefined);
    else if (cmd && k === "c") void copyPicture(picture.id);
    else if (cmd) done = false;
    else if (k === "l") void like(film, live);
    else if (k === "r") void addReference(film, picture.id);
    else if (k === "a") ask();
    else if (k === "v" && !e.shiftKey) void makeVideo(film, picture.id).then(close);
    else if (e.key === "=" || e.key === "+") (setFit(false), setZoom((z) => Math.min(ZOOMS.length - 1, z + 1)));
    else if (e.key === "-") (setFit(false), setZoom((z) => Math.max(0, z - 1)));
    else if (k === "m") onMark();
    else if (k === "c" && t?.dataset.ref) setCompare(refs.find((r) => r.id === t.dataset.ref && !r.missing) ?? null);
    else if (k === "c") setCompare((c) => (c ? null : (refs.find((r) => !r.missing) ?? null)));
    else if (k === "z") setFit((f) => !f);
    else if (k === "i") togglePanel();
    else done = false;
    if (done) (e.preventDefault(), e.stopPropagation());
  };
  useEffect(() => {
    const on = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", on, true);
    return () => window.removeEventListener("keydown", on, true);
  }, []);
  useEffect(() => box.current?.focus(), []);

  const place = from.group ?? folders.find((f) => f.id === picture.scene_id)?.code ?? from.where ?? "";
  const position = at >= 0 ? `${at + 1} of ${list.length}` : "This image";
  const lockLabel = locked.length ? "The locked image of " + locked.join(", ") : target ? "Lock as " + target.variant.label + " (M)" : "Lock as… (M)";

  return (
    <div className="viewer" role="dialog" aria-label="Image view" aria-modal="true" data-viewer data-image={picture.id} ref={box} tabIndex={-1}>
      <header className="viewer-head">
        <span className="crumb">
          {place && <span>{place}</span>}
          <span data-position>{position}</span>
          {compare && <span className="compare-label">Compare</span>}
          {noteCount > 0 && <span className="notes">{noteCount === 1 ? "1 note" : noteCount + " notes"}</span>}
        </span>
        <span className="spacer" />
        <button type="button" className="quiet" aria-label="Previous image" title="Previous (←)" disabled={at <= 0} onClick={() => step(-1)}>
          ←
        </button>
        <button type="button" className="quiet" aria-label="Next image" title="Next (→)" disabled={at < 0 || at >= list.length - 1} onClick={() => step(1)}>
          →
        </button>
        <button type="button" className="quiet" title="Fit or 100% (Z)" onClick={() => setFit((f) => !f)}>
          {fit ? "Fit" : Math.round(ZOOMS[zoom]! * 100) + " %"}
        </button>
        <button type="button" className="quiet" onClick={togglePanel}>
          {panel ? "Hide details" : "Show details"}
        </button>
        <button type="button" className="quiet" aria-label="Close" title="Close (Esc)" onClick={close}>
          ×
        </button>
      </header>
      <div className="viewer-body">
        <div className={"viewer-stage" + (compare ? " comparing" : "")}>
          <Stage picture={live} fit={fit} zoom={ZOOMS[zoom]!} />
          {compare && compare.thumb_path && (
            <div className="viewer-compare">
              <span className="compare-label">Reference</span>
              <SizedPicture path={compare.thumb_path} thumb={compare.thumb_path} />
            </div>
          )}
          {marking && <MarkForm film={film} picture={live} folders={folders} assets={assets} target={target} />}
        </div>
        {panel && (
          <aside className="viewer-details" aria-label="Details">
            <h3>Details</h3>
            {run && run.source !== "added" ? (
              <>
                <h4>MADE WITH</h4>
                <p className="made-prompt">{run.prompt}</p>
                <p className="made-settings">{[models?.find((m) => m.id === run.settings.model_id)?.label ?? run.settings.model_id, run.settings.aspect, run.settings.resolution, run.settings.count + (run.settings.count === 1 ? " image" : " images")].filter(Boolean).join(" · ")}</p>
                <div className="made-refs">
                  {refs.map((r) => (
                    <button
                      key={r.id}
                      type="button"
                      className="ref-tile"
                      aria-label={r.missing ? "This reference is gone" : (r.label ?? "Reference") + " · open (C compares)"}
                      data-ref={r.id}
                      onClick={() => !r.missing && openRef(r)}
                    >
                      {r.thumb_path ? <SizedPicture path={r.thumb_path} thumb={r.thumb_path} size={128} /> : <span className="missing">Gone</span>}
                    </button>
                  ))}
                </div>
                <button type="button" title="Put this prompt, its references and settings back in the composer" onClick={() => void reuse(film, run.id).then((s) => s && close())}>
                  Reuse
                </button>
              </>
            ) : (
              run && <p>{addedLine(run)}</p>
            )}
          </aside>
        )}
      </div>
      <footer className="viewer-actions">
        <button type="button" title="Like (L)" aria-pressed={live.liked} onClick={() => void like(film, live)}>
          {live.liked ? "Unlike" : "Like"}
        </button>
        {target || locked.length ? (
          <button type="button" title={lockLabel} onClick={onMark} disabled={locked.length > 0}>
            {locked.length ? "Locked" : "Lock"}
          </button>
        ) : (
          <button type="button" title="Mark as asset (M)" onClick={onMark}>
            Mark as asset
          </button>
        )}
        <button type="button" title="Save image (⌘S)" onClick={() => void saveImage(film, live, run?.prompt ?? "")}>
          Save image
        </button>
        <button type="button" title="Use as reference (R)" onClick={() => void addReference(film, picture.id)}>
          Reference · R
        </button>
        <button type="button" title="Ask the assistant about this image (A)" onClick={ask}>
          Ask · A
        </button>
        <button type="button" title="Make a video from this image (V)" onClick={() => void makeVideo(film, picture.id).then(close)}>
          Make video · V
        </button>
        <button type="button" onClick={() => (useUi.getState().showInGenerate({ id: picture.id, sceneId: picture.scene_id, runId: picture.run_id }), close())}>
          Show in Generate
        </button>
        <button type="button" onClick={() => (useUi.getState().showOnCanvas({ id: picture.id, sceneId: picture.scene_id, runId: picture.run_id }, picture.scene_id), close())}>
          Show on canvas
        </button>
        {run?.source === "added" && <span className="viewer-added">{addedLine(run)}</span>}
      </footer>
    </div>
  );
}

function Stage({ picture, fit, zoom }: { picture: Picture; fit: boolean; zoom: number }) {
  const style = fit ? undefined : { width: picture.w * zoom, height: picture.h * zoom, margin: "auto" };
  return (
    <div className={"viewer-picture" + (fit ? " fit" : "")} data-fit={fit ? "fit" : "actual"}>
      <div style={style}>
        <SizedPicture path={picture.path} thumb={picture.thumb_path} size={fit ? undefined : 4096} />
      </div>
    </div>
  );
}

function MarkForm(props: { film: string; picture: Picture; folders: Folder[]; assets: AssetView[]; target: ReturnType<typeof targetOf> }) {
  const { film, picture, folders, assets, target } = props;
  const kinds = folders.filter((f) => f.parent_id === null && f.kind !== "scene" && f.kind !== "film");
  const [kind, setKind] = useState(target?.asset.folder_id ?? kinds[0]?.id ?? "");
  const [name, setName] = useState(target?.asset.name ?? "");
  const existing = assets.find((a) => a.folder_id === kind && a.name.toLowerCase() === name.trim().toLowerCase());
  const [variant, setVariant] = useState("");
  // An existing variant chosen, or null for a new one named in the field.
  const [chosen, setChosen] = useState<string | null>(null);
  const replacing = !!target && !!target.variant.image_id;
  const kindFolder = kinds.find((k) => k.id === kind);
  const variantName = (chosen ?? variant).trim();
  const label = name.trim() ? (variantName ? `${name.trim()}·${variantName}` : name.trim()) : "";
  const names = useMemo(() => assets.filter((a) => a.folder_id === kind).map((a) => a.name), [assets, kind]);
  const cancel = () => useUi.setState({ marking: null });
  const action = replacing ? "Replace" : existing ? "Lock" : "Mark";
  const save = async () => {
    try {
      if (replacing && target) {
        await ops.replaceVariantImage(film, target.variant.id, picture.id);
        useUi.getState().say("Marked " + target.variant.label, "info");
      } else {
        const view: AssetView = await ops.markImage(film, picture.id, kind, name.trim(), variantName || null);
        cache.reload(["assets", film]);
        useUi.getState().say("Marked " + (variantName ? `${view.name}·${variantName}` : view.name), "info");
      }
      cancel();
    } catch (failure) {
      sayFailure(failure);
    }
  };
  return (
    <form
      className="mark-form"
      data-mark-form
      aria-label="Mark as asset"
      onSubmit={(e) => (e.preventDefault(), void save())}
      onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), cancel())}
    >
      <p>{"This image is " + (kindFolder ? "the " + assetWord(kindFolder).toLowerCase() : "an asset") + (name.trim() ? " " + name.trim() : "")}</p>
      <label>
        Kind
        <select value={kind} onChange={(e) => setKind(e.target.value)} disabled={replacing}>
          {kinds.map((k) => (
            <option key={k.id} value={k.id}>
              {k.code}
            </option>
          ))}
        </select>
      </label>
      <label>
        Name
        <input autoFocus value={name} list="mark-names" onChange={(e) => setName(e.target.value)} disabled={replacing} />
        <datalist id="mark-names">
          {names.map((n) => (
            <option key={n} value={n} />
          ))}
        </datalist>
      </label>
      {existing?.has_variants && !replacing && (
        <label>
          Variant
          <select value={chosen ?? ""} onChange={(e) => setChosen(e.target.value || null)}>
            {existing.variants.map((v) => (
              <option key={v.id} value={v.name}>
                {v.name}
              </option>
            ))}
            <option value="">New variant</option>
          </select>
          {chosen === null && <input value={variant} aria-label="New variant" placeholder={"New variant of " + existing.name} onChange={(e) => setVariant(e.target.value)} />}
        </label>
      )}
      {label && !replacing && <p className="hint">{`@${label} will send this image.`}</p>}
      {existing && !existing.has_variants && !replacing && <p className="hint">{`The first one becomes ${existing.name} · Default.`}</p>}
      {replacing && <p className="hint">Past images keep the old one.</p>}
      <div className="dialog-buttons">
        <button type="button" className="quiet" onClick={cancel}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={!replacing && (!kind || !name.trim())}>
          {action}
        </button>
      </div>
    </form>
  );
}
