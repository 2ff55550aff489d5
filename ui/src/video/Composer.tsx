import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { cache, useQuery } from "../cache";
import { ops } from "../commands";
import { generateAtPrice, isStateRefusal, pressGuard, pressWhenSaved } from "../commands/press";
import { failureText } from "../commands/sentence";
import { filmSaved, generationGate } from "../account";
import { SizedPicture } from "../media";
import { confirm, openMenu, sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import { Picker } from "../generate/Picker";
import { resolvedKey, type RefView } from "../generate/generator";
import { useCatalogue } from "../generate/catalogue";
import type { ModelRow, Ref } from "../generate/settings";
import { addPictureFiles, isPicture, PICTURE_PATH } from "../film/pictures";
import { usePricesShown } from "../generate/prices";
import {
  NOTHING_ASIDE, isEmpty, kept, listed, moveReference, normalise, place, price, setsAside, spell, summary, validate,
  type SetAside, type VideoField, type VideoModel, type VideoSettings,
} from "./rules";

export const SAVE_AFTER = 400;
export const FLASH_FOR = 1_400;
const VIDEO_PATH = /\.(mp4|mov|m4v|webm|mkv|avi)$/i;

export interface VideoDraft {
  revision: number;
  settings: VideoSettings;
}

export const draftKey = (film: string) => ["video_draft", film];

/** The video models of the catalogue. */
export function useVideoModels(): VideoModel[] | undefined {
  const rows = useCatalogue<VideoModel>();
  return useMemo(() => rows?.filter((m) => m.media === "video"), [rows]);
}

/** What each film's composer set aside, kept while the page lives. */
const asides = new Map<string, SetAside>();

const plain = (source: string): Ref => ({ source, kind: "plain" });
const say = (text: string, action?: { label: string; run: () => void }) => useUi.getState().say(text, "info", action);

/** Sends the draft back as it was (an Undo). */
async function putBack(film: string, settings: VideoSettings): Promise<void> {
  try {
    cache.set(draftKey(film), await ops.setVideoDraft(film, settings));
  } catch (failure) {
    sayFailure(failure);
  }
}

/** "Make video" on a picture: it becomes the Start frame, and the scene's Video tab opens. */
export async function makeVideo(film: string, imageId: string): Promise<void> {
  try {
    const before = cache.peek<VideoDraft>(draftKey(film))?.settings ?? null;
    const made: { home_id: string; draft: VideoDraft; replaced: Ref | null } = await ops.makeVideoStart(film, imageId);
    cache.set(draftKey(film), made.draft);
    useUi.getState().openScene(made.home_id, false, "video");
    if (made.replaced) {
      const previous = before ?? { ...made.draft.settings, video: { ...made.draft.settings.video, start: made.replaced } };
      say("Replaced Start", { label: "Undo", run: () => void putBack(film, previous) });
    }
  } catch (failure) {
    sayFailure(failure);
  }
}

/** Saves the draft 400 ms after the last change (at once for choices and before generating). */
function useDraft(film: string) {
  const draft = useQuery<VideoDraft>(draftKey(film), () => ops.getVideoDraft(film));
  const [local, setLocal] = useState<VideoSettings | null>(null);
  const latest = useRef<VideoSettings | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const flight = useRef<Promise<void>>(Promise.resolve());

  const flush = () => {
    clearTimeout(timer.current);
    const s = latest.current;
    if (s) {
      latest.current = null;
      flight.current = flight.current.then(async () => {
        try {
          cache.set(draftKey(film), await ops.setVideoDraft(film, s));
        } catch (failure) {
          sayFailure(failure);
          cache.reload(draftKey(film));
        }
        setLocal((l) => (l === s ? null : l));
      });
    }
    return flight.current;
  };
  const change = (s: VideoSettings, now = false) => {
    latest.current = s;
    setLocal(s);
    clearTimeout(timer.current);
    if (now) void flush();
    else timer.current = setTimeout(() => void flush(), SAVE_AFTER);
  };
  useEffect(() => () => void flush(), [film]); // eslint-disable-line react-hooks/exhaustive-deps
  const server = draft.data?.settings?.video ? draft.data.settings : null;
  return { shown: local ?? server, change, flush };
}

export function VideoComposer({ film, scene }: { film: string; scene: string | null }) {
  const { shown, change, flush } = useDraft(film);
  const models = useVideoModels();
  const prices = usePricesShown();
  const gate = generationGate(film);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [picking, setPicking] = useState<"start" | "end" | "references" | null>(null);
  const [flashes, setFlashes] = useState<Set<string>>(new Set());
  const guard = useMemo(() => pressGuard(setBusy), []);
  const prompt = useRef<HTMLTextAreaElement>(null);
  const model = models?.find((m) => m.id === shown?.model_id);
  const aside = asides.get(film) ?? NOTHING_ASIDE;

  const flash = (names: readonly string[]) => {
    if (!names.length) return;
    setFlashes((s) => new Set([...s, ...names]));
    setTimeout(() => setFlashes((s) => new Set([...s].filter((x) => !names.includes(x)))), FLASH_FOR);
  };

  // A draft from elsewhere or a new model list: the settings made valid for the model.
  useEffect(() => {
    if (!shown || !models?.length) return;
    if (!model) return void chooseModel(models[0]!);
    const { settings, changed } = normalise(shown, model);
    if (changed.length) (change(settings, true), flash(changed));
  }, [shown?.model_id, models]); // eslint-disable-line react-hooks/exhaustive-deps

  const pictures = shown ? [shown.video.start, shown.video.end, ...shown.references].filter((r): r is Ref => !!r) : [];
  const viewsKey = resolvedKey(film, JSON.stringify(pictures.map((r) => r.source)));
  const views = useQuery<RefView[]>(viewsKey, () => (pictures.length ? ops.resolveRefs(film, pictures) : Promise.resolve([]))).data ?? [];
  const viewOf = (r: Ref | null) => (r ? views.find((v) => v.source === r.source) : undefined);

  // Pictures dropped or pasted on the Video tab: videos are refused.
  useEffect(() => {
    const slotAt = (x?: number, y?: number) =>
      (x !== undefined && y !== undefined ? document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-frame-slot]")?.dataset.frameSlot : undefined) as "start" | "end" | undefined;
    const take = async (sources: string[], slot: "start" | "end" | undefined) => {
      const s = current();
      if (!s || !sources.length) return;
      if (slot) return change({ ...s, video: { ...s.video, [slot]: plain(sources[0]!) } }, true);
      change({ ...s, references: [...s.references, ...sources.filter((x) => !s.references.some((r) => r.source === x)).map(plain)] }, true);
    };
    const onFiles = (e: Event) => {
      const d = (e as CustomEvent<{ paths: string[]; x: number; y: number }>).detail;
      const slot = slotAt(d.x, d.y);
      if (d.paths.some((p) => VIDEO_PATH.test(p))) say("Videos can't be a " + (slot === "end" ? "End frame" : slot === "start" ? "Start frame" : "reference"));
      const paths = d.paths.filter((p) => PICTURE_PATH.test(p));
      if (paths.length) void ops.addImages(film, scene, paths, "computer").then((imgs: { id: string }[]) => take(imgs.map((i) => "img:" + i.id), slot), sayFailure);
    };
    const onPaste = (e: Event) => {
      const d = (e as CustomEvent<{ files: File[]; pictureId: string | null }>).detail;
      const focused = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>("[data-frame-slot]")?.dataset.frameSlot as "start" | "end" | undefined;
      if (d.files.some((f) => f.type.startsWith("video/"))) return say("Videos can't be a " + (focused === "end" ? "End frame" : focused === "start" ? "Start frame" : "reference"));
      if (d.pictureId) void take(["img:" + d.pictureId], focused);
      // Pasted picture files become pictures of the scene first.
      const files = d.files.filter(isPicture);
      if (files.length) void addPictureFiles(film, scene, files, "pasted").then((imgs) => take(imgs.map((i) => "img:" + i.id), focused));
    };
    window.addEventListener("video:files", onFiles);
    window.addEventListener("video:paste", onPaste);
    return () => (window.removeEventListener("video:files", onFiles), window.removeEventListener("video:paste", onPaste));
  });

  const current = () => shown;

  if (!shown || !models) return <div className="composer video-composer" data-video-composer aria-busy="true" />;
  const s = shown;

  const wrong = model ? validate(model, s) : null;
  const blocker = wrong ? spell(wrong) : gate.wait ? gate.text : !scene ? "Open a scene first" : null;
  const may = !blocker && !busy && s.prompt.trim().length > 0;
  const cost = model ? price(model, s) : null;
  const cls = (name: string) => (flashes.has(name) ? " flash" : "");

  function chooseModel(m: VideoModel) {
    const placed = place({ ...s, model_id: m.id }, m, asides.get(film) ?? NOTHING_ASIDE);
    asides.set(film, placed.aside);
    const { settings, changed } = normalise(placed.settings, m);
    change(settings, true);
    flash(changed as VideoField[]);
    const said = kept(placed);
    if (said) say(said);
    else if (!isEmpty(placed.back)) flash(["frames"]);
  }

  const generate = (e?: MouseEvent) => {
    if (!may || !scene) return;
    void guard.press(e, async (intent) => {
      setStatus("");
      try {
        await flush();
        await generateAtPrice(
          (accept) => pressWhenSaved(() => ops.generateVideos(film, scene, intent, accept), (most) => filmSaved(film, most)),
          (title, action) => confirm({ title, body: "The service quotes a new price for these videos.", action }),
        );
      } catch (failure) {
        const text = failureText(failure);
        if (isStateRefusal(text)) setStatus(text);
        else sayFailure(failure);
      }
    });
  };

  const clear = () => {
    const previous = structuredClone(s);
    change({ ...s, prompt: "", references: [], video: { ...s.video, start: null, end: null } }, true);
    prompt.current?.focus();
    say("Cleared", { label: "Undo", run: () => void putBack(film, previous) });
  };

  const setFrame = (slot: "start" | "end", r: Ref | null) => change({ ...s, video: { ...s.video, [slot]: r } }, true);
  const durations = model?.video?.durations ?? [s.video.duration];
  const hints: string[] = [];
  if (model && (model.video?.modes.r2v?.frames_count_as_references || model.video?.modes.i2v?.frames_count_as_references) && (s.video.start || s.video.end) && s.references.length) {
    hints.push(`Start and End frames count toward ${model.label}'s ${model.max_references}`);
  }
  if (model && s.video.end && !s.video.start && Object.values(model.video?.modes ?? {}).some((x) => x?.start_required)) hints.push("needs a Start frame");
  const startView = viewOf(s.video.start);
  const endView = viewOf(s.video.end);
  if (startView?.w && startView.h && endView?.w && endView.h && Math.abs(startView.w / startView.h - endView.w / endView.h) > 0.01) {
    hints.push("End frame is a different shape from the Start frame");
  }

  return (
    <div className={"composer video-composer" + cls("composer")} data-video-composer aria-label="Video composer" role="group" data-drop="generator">
      <div className={"frames" + cls("frames")}>
        {(["start", "end"] as const).map((slot) => (
          <FrameSlot
            key={slot}
            slot={slot}
            view={viewOf(s.video[slot])}
            has={!!s.video[slot]}
            onPick={() => setPicking(slot)}
            onRemove={() => setFrame(slot, null)}
          />
        ))}
        {(s.video.start || s.video.end) && (
          <button type="button" className="quiet" onClick={() => change({ ...s, video: { ...s.video, start: s.video.end, end: s.video.start } }, true)}>
            Swap Start and End
          </button>
        )}
        <div className="tray video-refs" data-drop="generator">
          {s.references.map((r, i) => {
            const v = viewOf(r);
            const over = model ? i >= model.max_references : false;
            return (
              <div key={r.source} className={"ref-tile" + (over ? " over" : "")} tabIndex={0} aria-label={`Reference ${i + 1}${over ? ", over this model's limit" : ""}${v?.missing ? ", file missing" : ""}`}
                onKeyDown={(e) => {
                  if (e.key === "Delete" || e.key === "Backspace") change({ ...s, references: s.references.filter((_, j) => j !== i) }, true);
                }}
              >
                {v?.thumb_path ? <SizedPicture path={v.thumb_path} thumb={v.thumb_path} size={128} /> : <span className="missing">Missing</span>}
                <span className="ref-number">{i + 1}</span>
                {over && <span className="ref-over">Over this model's limit</span>}
                <span className="ref-actions">
                  <button type="button" aria-label="Move left" disabled={i === 0} onClick={() => change(moveReference(s, i, i - 1), true)}>‹</button>
                  <button type="button" aria-label="Move right" disabled={i === s.references.length - 1} onClick={() => change(moveReference(s, i, i + 1), true)}>›</button>
                  <button type="button" aria-label={"Remove reference " + (i + 1)} onClick={() => change({ ...s, references: s.references.filter((_, j) => j !== i) }, true)}>×</button>
                </span>
              </div>
            );
          })}
          <button type="button" className="quiet add-refs" title="Add references: drop, paste, or pick" onClick={() => setPicking("references")}>
            Add references
          </button>
        </div>
      </div>
      {!isEmpty(aside) && (
        <p className="set-aside" data-set-aside>
          {"Set aside: " + listed(aside)}
        </p>
      )}
      {picking && (
        <Picker
          film={film}
          model={(picking === "references" ? model : { ...model!, max_references: 1 }) as unknown as ModelRow}
          taken={picking === "references" ? s.references.map((r) => r.source) : []}
          action={picking === "start" ? "Use as Start" : picking === "end" ? "Use as End" : undefined}
          onAdd={async (sources) => {
            if (picking === "references") change({ ...s, references: [...s.references, ...sources.map(plain)] }, true);
            else if (sources[0]) setFrame(picking, plain(sources[0]));
          }}
          onClose={() => setPicking(null)}
        />
      )}
      <div className="prompt-box">
        <textarea
          ref={prompt}
          aria-label="Prompt"
          placeholder="Describe the video"
          value={s.prompt}
          onChange={(e) => change({ ...s, prompt: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) (e.preventDefault(), generate());
          }}
        />
      </div>
      <div className="composer-row">
        <button
          type="button"
          className="model-button"
          aria-haspopup="menu"
          aria-label="Model"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openMenu(
              "Model",
              models.map((m) => {
                const aside = m.id === s.model_id ? null : setsAside(s, m);
                return { label: m.label, hint: summary(m) + (aside ? " · " + aside : ""), checked: m.id === s.model_id, run: () => chooseModel(m) };
              }),
              r.left,
              r.top,
              true,
              r,
            );
          }}
        >
          {model?.label ?? s.model_id}
        </button>
        {(model?.aspects.length ?? 0) > 0 && (
          <select aria-label="Aspect ratio" className={cls("aspect").trim()} value={s.aspect} onChange={(e) => change({ ...s, aspect: e.target.value }, true)}>
            {model!.aspects.map((a) => (
              <option key={a} value={a}>{a}</option>
            ))}
          </select>
        )}
        <select aria-label="Resolution" className={cls("resolution").trim()} value={s.resolution ?? model?.default_resolution ?? ""} onChange={(e) => change({ ...s, resolution: e.target.value }, true)}>
          {(model?.resolutions ?? []).map((r) => (
            <option key={r} value={r}>{r}</option>
          ))}
        </select>
        <select aria-label="Length" className={cls("duration").trim()} value={s.video.duration} onChange={(e) => change({ ...s, video: { ...s.video, duration: Number(e.target.value) } }, true)}>
          {durations.map((d) => (
            <option key={d} value={d}>{d + " s"}</option>
          ))}
        </select>
        <button type="button" className="quiet" aria-pressed={s.video.sound} onClick={() => change({ ...s, video: { ...s.video, sound: !s.video.sound } }, true)}>
          {s.video.sound ? "Sound on" : "Sound off"}
        </button>
        <select aria-label="Number of videos" className={cls("count").trim()} value={s.count} onChange={(e) => change({ ...s, count: Number(e.target.value) }, true)}>
          {Array.from({ length: Math.max(1, model?.max_count ?? 1) }, (_, i) => i + 1).map((c) => (
            <option key={c} value={c}>{c}</option>
          ))}
        </select>
        <span className="spacer" />
        {prices && <span className="price-line">{cost !== null ? "$" + cost.toFixed(2) : "Price unknown"}</span>}
        <button type="button" className="quiet" title="Clear prompt and pictures" onClick={clear}>
          Clear
        </button>
        <button type="button" className="primary" title="Generate (Enter)" disabled={!may} aria-busy={busy} onClick={(e) => generate(e)}>
          Generate
        </button>
      </div>
      <div className="composer-status" role="status">
        {blocker && <span className="blocker" data-blocker>{blocker}</span>}
        {!blocker && hints.map((h) => <span key={h} className="hint" data-hint>{h}</span>)}
        {!blocker && status && <span data-composer-status>{status}</span>}
      </div>
    </div>
  );
}

function FrameSlot(props: { slot: "start" | "end"; view: RefView | undefined; has: boolean; onPick: () => void; onRemove: () => void }) {
  const name = props.slot === "start" ? "Start frame" : "End frame";
  const v = props.view;
  return (
    <div className="frame-slot" data-frame-slot={props.slot} data-drop="generator" tabIndex={-1} aria-label={name}>
      {props.has ? (
        <>
          {v?.thumb_path ? <SizedPicture path={v.thumb_path} thumb={v.thumb_path} size={128} /> : <span className="missing">Missing</span>}
          <span className="frame-name">{name}</span>
          <span className="ref-actions">
            <button type="button" onClick={props.onPick}>Replace…</button>
            <button type="button" onClick={props.onRemove}>Remove</button>
          </span>
        </>
      ) : (
        <button type="button" className="frame-choose" title={"Choose " + name + ": drop, paste, or pick"} onClick={props.onPick}>
          {"Choose " + name}
        </button>
      )}
    </div>
  );
}


