import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useDroppable } from "@dnd-kit/core";
import { cache, useEvents, useQuery, useSettingsCount } from "../cache";
import { ops } from "../commands";
import { generateAtPrice, isStateRefusal, pressGuard, pressWhenSaved } from "../commands/press";
import { failureText } from "../commands/sentence";
import { filmSaved, generationGate, useSync } from "../account";
import { SizedPicture } from "../media";
import { confirm, openMenu, sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import { generatorKey, resolvedKey, type RefView } from "./generator";
import { useCatalogue } from "./catalogue";
import { PendingPatch, type GenPatch } from "./pending";
import {
  WAITING,
  counter,
  menuLine,
  money,
  normalise,
  resolutionPrice,
  shownBlocker,
  type Check,
  type Field,
  type GenSettings,
  type GeneratorState,
  type ModelRow,
} from "./settings";
import { Picker, suggestions, type Suggestion } from "./Picker";
import { renumberTokens } from "./tokens";
import { usePricesShown } from "./prices";

export const CHECK_AFTER = 120;
export const FLASH_FOR = 1_400;

/** The composer's models: every row of the catalogue that is not a video model. */
export function useModels(): ModelRow[] | undefined {
  const rows = useCatalogue<ModelRow>();
  return useMemo(() => rows?.filter((m) => m.media !== "video"), [rows]);
}

// One pending patch per film, whichever composer shows it: a composer made again (the canvas and
// back) lays over the core's state what the one before had typed and not yet had answered.
const pendings = new Map<string, { patch: PendingPatch; watchers: Set<() => void> }>();

function usePending(film: string): PendingPatch {
  const [, redraw] = useState(0);
  const shared = useMemo(() => {
    let p = pendings.get(film);
    if (!p) {
      const watchers = new Set<() => void>();
      const patch = new PendingPatch(
        (patch) => ops.patchGenerator(film, patch).then((state: GeneratorState) => cache.set(generatorKey(film), state)),
        () => watchers.forEach((w) => w()),
        (failure) => (sayFailure(failure), cache.reload(generatorKey(film))),
      );
      p = { patch, watchers };
      pendings.set(film, p);
    }
    return p;
  }, [film]);
  useEffect(() => {
    const watch = () => redraw((x) => x + 1);
    shared.watchers.add(watch);
    return () => {
      shared.watchers.delete(watch);
      // Leaving sends what waits; the film's patch goes once nothing waits and no composer shows it.
      void shared.patch.flush().then(() => shared.watchers.size === 0 && shared.patch.idle && pendings.get(film) === shared && pendings.delete(film));
    };
  }, [shared, film]);
  return shared.patch;
}

/** Controls that flash for a while after they changed by themselves. */
function useFlashes(): [Set<string>, (names: readonly string[]) => void] {
  const [on, setOn] = useState<Set<string>>(new Set());
  const flash = useCallback((names: readonly string[]) => {
    if (names.length === 0) return;
    setOn((s) => new Set([...s, ...names]));
    setTimeout(() => setOn((s) => new Set([...s].filter((x) => !names.includes(x)))), FLASH_FOR);
  }, []);
  return [on, flash];
}

const STATUS = (b: string) => b;

export function Composer({ film, scene }: { film: string; scene: string | null }) {
  const gen = useQuery<GeneratorState>(generatorKey(film), () => ops.getGenerator(film));
  const models = useModels();
  const n = useSettingsCount();
  const prices = usePricesShown();
  const gate = generationGate(film);
  const [flashes, flash] = useFlashes();
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);
  const [check, setCheck] = useState<Check | null>(null);
  const prompt = useRef<HTMLTextAreaElement>(null);
  const ownSend = useRef(0);
  const [picking, setPicking] = useState(false);
  const [at, setAt] = useState<{ start: number; typed: string; chosen: number } | null>(null);
  const assets = useQuery<Parameters<typeof suggestions>[2]>(["assets", film], () => ops.listAssets(film)).data ?? [];

  const pending = usePending(film);
  const guard = useMemo(() => pressGuard(setBusy), []);

  const server = gen.data?.settings;
  const shown: GenSettings | null = server ? pending.over(server) : null;
  const model = models?.find((m) => m.id === shown?.model_id);

  const change = (patch: GenPatch, now = false) => {
    setStatus("");
    pending.change(patch, now);
  };

  // Settings from elsewhere, a new model list or a model gone: made valid for the model.
  useEffect(() => {
    if (!shown || !models || models.length === 0) return;
    if (!model) return change({ model_id: models[0]!.id }, true);
    const { settings, changed } = normalise(shown, model);
    if (changed.length === 0) return;
    change(pick(settings, changed), true);
    flash(changed);
  }, [gen.data?.revision, models, model?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  // Someone else changed the composer: it flashes.
  useEvents((e) => {
    if (e.type !== "generator_changed" || e.project_id !== film) return;
    if (Date.now() - ownSend.current < FLASH_FOR) return;
    flash(["composer"]);
  });

  // The check, 120 ms after the settings change, and when the runs, the sync state or a
  // bring-in move: the core's blockers (offline, bringing in) end without the person editing.
  const runs = useQuery<unknown[]>(["runs", film], () => ops.listRuns(film)).data;
  const sync = useSync();
  const syncText = sync ? `${sync.state} ${sync.pending} ${sync.projects.join()}` : "";
  const [brought, setBrought] = useState(0);
  useEvents((e) => void (e.type === "bring_in" && setBrought((x) => x + 1)));
  const checkText = shown ? JSON.stringify(shown) : "";
  useEffect(() => {
    if (!shown) return;
    let live = true;
    const t = setTimeout(() => {
      ops.checkSettings(film, shown).then(
        (c: Check) => live && setCheck(c),
        () => live && setCheck(null),
      );
    }, CHECK_AFTER);
    return () => ((live = false), clearTimeout(t));
  }, [film, checkText, runs, syncText, brought, gate.wait, n]); // eslint-disable-line react-hooks/exhaustive-deps

  const refsKey = resolvedKey(film, JSON.stringify(shown?.references.map((r) => r.source) ?? []));
  const refs = useQuery<RefView[]>(refsKey, () => ops.resolveRefs(film, shown?.references ?? [])).data ?? [];

  // The prompt and strip as shown now, not as the render that made this handler saw them.
  const current = () => {
    const state = cache.peek<GeneratorState>(generatorKey(film));
    return state ? pending.over(state.settings) : null;
  };

  const edit = async (op: Record<string, unknown>) => {
    try {
      await pending.flush();
      const before = current()?.references.map((r) => r.id ?? r.source) ?? [];
      const state: GeneratorState = await ops.editReferences(film, op, true);
      cache.set(generatorKey(film), state);
      // The core renumbers nothing: tokens follow their pictures.
      const text = current()?.prompt ?? "";
      const renumbered = renumberTokens(text, before, state.settings.references.map((r) => r.id ?? r.source));
      if (renumbered !== text) change({ prompt: renumbered }, true);
      return state;
    } catch (failure) {
      const t = failureText(failure);
      if (t.startsWith("Already")) useUi.getState().say(t, "info");
      else sayFailure(failure);
      return null;
    }
  };

  const addSource = (source: string) => edit({ op: "add", source });
  const addSources = async (sources: string[]) => {
    for (const source of sources) if (!(await addSource(source))) return;
  };

  const offered: Suggestion[] = at ? suggestions(at.typed, refs, assets) : [];
  const follow = (el: HTMLTextAreaElement) => {
    const before = el.value.slice(0, el.selectionStart);
    const m = /(^|\s)@([^\s@]*)$/.exec(before);
    setAt(m ? { start: before.length - m[2]!.length - 1, typed: m[2]!, chosen: 0 } : null);
  };
  const choose = async (sg: Suggestion) => {
    const el = prompt.current;
    if (!el || !at || !shown) return;
    let token = sg.token;
    if (sg.source && !shown.references.some((r) => r.source === sg.source)) {
      const state = await addSource(sg.source);
      if (!state) return;
      if (sg.source.startsWith("img:")) token = "img" + state.settings.references.length;
    }
    const text = current()?.prompt ?? el.value;
    const end = at.start + 1 + at.typed.length;
    const next = text.slice(0, at.start) + "@" + token + " " + text.slice(end);
    setAt(null);
    change({ prompt: next });
    requestAnimationFrame(() => {
      el.focus();
      const caret = at.start + token.length + 2;
      el.setSelectionRange(caret, caret);
    });
  };

  useEffect(() => {
    const onFocus = (e: Event) => {
      prompt.current?.focus();
      const d = (e as CustomEvent<{ pictureId?: string | null; pictureIds?: string[] } | null>).detail;
      // Pictures dropped or pasted here become references, in their order.
      const ids = [...(d?.pictureId ? [d.pictureId] : []), ...(d?.pictureIds ?? [])];
      void (async () => {
        for (const id of ids) await addSource("img:" + id);
      })();
    };
    window.addEventListener("composer:focus", onFocus);
    return () => window.removeEventListener("composer:focus", onFocus);
  });

  const sendBack = async (settings: GenSettings) => {
    pending.drop();
    ownSend.current = Date.now();
    try {
      cache.set(generatorKey(film), await ops.sendToGenerator(film, settings));
    } catch (failure) {
      sayFailure(failure);
    }
  };

  const clear = async () => {
    if (!shown) return;
    const previous = structuredClone(shown);
    change({ prompt: "" }, true);
    prompt.current?.focus();
    await edit({ op: "keep_first", n: 0 });
    useUi.getState().say("Cleared", "info", { label: "Undo", run: () => void sendBack(previous) });
  };

  const blocker = shown ? shownBlocker(shown.prompt, model, check, gate, scene) : null;
  const may = !!shown && !blocker && !busy && shown.prompt.trim().length > 0;

  const generate = (e?: MouseEvent | { detail?: number }) => {
    if (!may || !scene) return;
    void guard.press(e, async (intent) => {
      setStatus("");
      try {
        await pending.flush();
        await generateAtPrice(
          (price) => pressWhenSaved(() => ops.generate(film, scene, intent, price), (most) => filmSaved(film, most)),
          (title, action) => confirm({ title, body: "The service quotes a new price for this generation.", action }),
        );
      } catch (failure) {
        const text = failureText(failure);
        if (isStateRefusal(text)) setStatus(text);
        else sayFailure(failure);
      }
    });
  };

  const onBlocker = () => {
    if (!blocker) return;
    const b = blocker.blocker;
    if (blocker.kind === "setup") useUi.getState().setPanel("setup");
    else if (blocker.kind === "reference" || blocker.kind === "over_cap") {
      flash(["references"]);
      if (blocker.kind === "over_cap" && b?.keep !== null && b?.keep !== undefined) {
        document.querySelectorAll<HTMLElement>(".tray .ref-tile")[b.keep]?.focus();
      }
    } else if (blocker.kind === "prompt") prompt.current?.focus();
    else if (blocker.kind === "scene") {
      // Points at the scenes: the first scene's row takes the focus.
      const row = document.querySelector<HTMLElement>(".sidebar [data-row=scene]");
      row?.scrollIntoView({ block: "nearest" });
      row?.focus();
    }
  };

  if (!shown || !models) return <div className="composer" data-composer aria-busy="true" />;

  const count = counter(shown.prompt, model);
  const keep = blocker?.blocker?.kind === "over_cap" ? blocker.blocker.keep : null;
  const priceLine = !prices
    ? null
    : check?.est_cost_usd != null
      ? money(check.est_cost_usd)
      : blocker && WAITING.has(blocker.kind)
        ? null
        : "Price unknown";
  const cls = (name: string) => (flashes.has(name) ? " flash" : "");

  return (
    <div className={"composer" + cls("composer")} data-composer data-drop="generator">
      <Tray film={film} refs={refs} model={model} flashing={flashes.has("references")} onEdit={edit} onPick={() => setPicking(true)} />
      {picking && (
        <Picker film={film} model={model} taken={shown.references.map((r) => r.source)} onAdd={addSources} onClose={() => setPicking(false)} />
      )}
      <div className="prompt-box">
        <textarea
          ref={prompt}
          aria-label="Prompt"
          placeholder="Describe the picture"
          value={shown.prompt}
          onChange={(e) => {
            change({ prompt: e.target.value });
            follow(e.target);
          }}
          onBlur={() => setTimeout(() => setAt(null), 150)}
          onKeyDown={(e) => {
            if (at && offered.length > 0 && !e.nativeEvent.isComposing) {
              const n = offered.length;
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                return setAt({ ...at, chosen: (at.chosen + (e.key === "ArrowDown" ? 1 : n - 1)) % n });
              }
              if (e.key === "Enter" || e.key === "Tab") {
                e.preventDefault();
                return void choose(offered[at.chosen % n]!);
              }
            }
            if (at && e.key === "Escape") return setAt(null);
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              generate();
            }
          }}
        />
        {at && (
          <div className="mentions" role="listbox" aria-label="Add a reference" data-mentions>
            <p className="mentions-head">Add a reference</p>
            {offered.length === 0 && <p className="empty">No asset by that name. Mark an image with M to make one.</p>}
            {offered.map((sg, i) => (
              <button
                key={sg.token + i}
                type="button"
                role="option"
                aria-selected={i === at.chosen % offered.length}
                onMouseDown={(e) => (e.preventDefault(), void choose(sg))}
              >
                {sg.thumb ? <SizedPicture path={sg.thumb} thumb={sg.thumb} size={128} /> : <span className="mention-blank" />}
                <span>{"@" + sg.token}</span>
                <small>{sg.label}</small>
              </button>
            ))}
            <p className="mentions-foot">
              <span>↑↓ choose</span>
              <span>↵ add + insert</span>
            </p>
          </div>
        )}
        <span className={"counter" + (count.over ? " over" : "")} title={count.tip ?? undefined} data-counter>
          {count.text}
        </span>
      </div>
      <div className="composer-row">
        <button
          type="button"
          className="model-button"
          aria-haspopup="menu"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openMenu(
              "Model",
              models.map((m) => ({ label: m.label, hint: menuLine(m, prices), checked: m.id === shown.model_id, run: () => chooseModel(m) })),
              r.left,
              r.top,
              true,
            );
          }}
        >
          {model?.label ?? shown.model_id}
        </button>
        <select aria-label="Aspect" className={cls("aspect").trim()} value={shown.aspect} onChange={(e) => change({ aspect: e.target.value }, true)}>
          {model?.auto_aspect_on_edit && shown.references.length > 0 && <option value="auto">auto</option>}
          {(model?.aspects ?? [shown.aspect]).map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
        <div role="radiogroup" aria-label="Resolution" className={"resolutions" + cls("resolution")}>
          {(model?.resolutions ?? []).map((r) => {
            const price = prices && model ? resolutionPrice(model, r) : null;
            const on = (shown.resolution ?? model?.default_resolution) === r;
            return (
              <button key={r} type="button" role="radio" aria-checked={on} className={on ? "on" : ""} onClick={() => change({ resolution: r }, true)}>
                {r}
                {price && <small>{price}</small>}
              </button>
            );
          })}
        </div>
        <select aria-label="Count" className={cls("count").trim()} value={shown.count} onChange={(e) => change({ count: Number(e.target.value) }, true)}>
          {Array.from({ length: Math.max(1, model?.max_count ?? 1) }, (_, i) => i + 1).map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        <span className="spacer" />
        {priceLine && <span className="price-line">{priceLine}</span>}
        <button type="button" className="quiet" title="Clear prompt and references" onClick={() => void clear()}>
          Clear
        </button>
        <button type="button" className="primary" title="Generate (Enter)" disabled={!may} aria-busy={busy} onClick={(e) => generate(e)}>
          Generate
        </button>
      </div>
      <div className="composer-status" role="status">
        {blocker && blocker.text && (
          <button type="button" className="blocker" data-blocker={blocker.kind} onClick={onBlocker}>
            {blocker.text}
          </button>
        )}
        {blocker?.kind === "bring_in" && (
          <button type="button" className="quiet" onClick={() => void ops.bringOne(film).catch(sayFailure)}>
            Bring in
          </button>
        )}
        {keep !== null && keep !== undefined && (
          <button type="button" className="quiet" onClick={() => void edit({ op: "keep_first", n: keep })}>
            {"Keep first " + keep}
          </button>
        )}
        {!blocker && status && <span data-composer-status>{STATUS(status)}</span>}
      </div>
    </div>
  );

  function chooseModel(m: ModelRow) {
    if (!shown) return;
    const { settings, changed } = normalise({ ...shown, model_id: m.id }, m);
    change({ model_id: m.id, ...pick(settings, changed) }, true);
    flash(changed);
  }
}

function pick(s: GenSettings, fields: readonly Field[]): GenPatch {
  const out: GenPatch = {};
  for (const f of fields) (out as Record<string, unknown>)[f] = s[f];
  return out;
}

function Tray(props: {
  film: string;
  refs: RefView[];
  model: ModelRow | undefined;
  flashing: boolean;
  onEdit: (op: Record<string, unknown>) => Promise<unknown>;
  onPick: () => void;
}) {
  const { refs, model, onEdit } = props;
  const limit = model?.max_references ?? Infinity;
  // Pictures dragged from the page land here as references.
  const drop = useDroppable({ id: "drop:tray", data: { type: "tray" } });
  return (
    <div className={"tray" + (props.flashing ? " flash" : "")} data-drop="generator" ref={drop.setNodeRef}>
      {refs.map((r, i) => {
        const over = i >= limit;
        const label = `Reference ${i + 1}${over ? ", over this model's limit" : ""}${r.missing ? ", file missing" : ""}`;
        return (
          <div
            key={r.id}
            className={"ref-tile" + (over ? " over" : "")}
            tabIndex={0}
            aria-label={label}
            onKeyDown={(e) => {
              if (e.key === "Delete" || e.key === "Backspace") void onEdit({ op: "remove", id: r.id });
              else if (e.key === "ArrowRight") (e.currentTarget.nextElementSibling as HTMLElement | null)?.focus();
              else if (e.key === "ArrowLeft") (e.currentTarget.previousElementSibling as HTMLElement | null)?.focus();
            }}
          >
            {r.thumb_path ? <SizedPicture path={r.thumb_path} thumb={r.thumb_path} size={128} /> : <span className="missing">Missing</span>}
            <span className="ref-number">{r.label ?? i + 1}</span>
            {over && <span className="ref-over">Over this model's limit</span>}
            <span className="ref-actions">
              <button type="button" aria-label="Move left" disabled={i === 0} onClick={() => void onEdit({ op: "move", id: r.id, to: i - 1 })}>
                ‹
              </button>
              <button type="button" aria-label="Move right" disabled={i === refs.length - 1} onClick={() => void onEdit({ op: "move", id: r.id, to: i + 1 })}>
                ›
              </button>
              <button type="button" aria-label={"Remove reference " + (i + 1)} onClick={() => void onEdit({ op: "remove", id: r.id })}>
                ×
              </button>
            </span>
          </div>
        );
      })}
      <button type="button" className="quiet add-refs" title="Add references: drop, paste, or pick" onClick={props.onPick} data-add-refs>
        Add references
      </button>
    </div>
  );
}
