import { useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useDraggable } from "@dnd-kit/core";
import type { Dragged } from "../film/dnd";
import { ScenePages, cache } from "../cache";
import { ops } from "../commands";
import { generateAtPrice, pressGuard } from "../commands/press";
import { chooseImagesFolder, savePicture } from "../files";
import { SizedPicture } from "../media";
import { confirm, openMenu, sayFailure, type MenuItem } from "../shell/hud";
import { useUi } from "../ui";
import { PICTURE_PREFIX, imageUses as uses, listed, placeNames, putCardsBack, unlikeQuestion, unlikePictures, type ImageUse, type TakenCards } from "../film/pictures";
import { sayUndoable } from "../film/undo";
import { fileName, money, type GeneratorState } from "./settings";
import { addReference, generatorKey } from "./generator";
import { FAILED, MAKING, STATUS_WORDS, type Picture, type Run } from "./runs";
import { usePricesShown } from "./prices";

const say = (text: string, action?: { label: string; run: () => void }) => useUi.getState().say(text, "info", action);

/** The scene's runs in pages, newest first. */
function useSceneRuns(film: string, scene: string, likedOnly: boolean): { runs: Run[]; more: () => void } {
  const pages = useMemo(() => new ScenePages(film, scene, likedOnly), [film, scene, likedOnly]);
  const [count, setCount] = useState(pages.count);
  const [shown, setShown] = useState<(Run[] | undefined)[]>([]);
  useEffect(() => {
    setShown([]);
    setCount(pages.count);
  }, [pages]);
  useEffect(() => {
    const offs: (() => void)[] = [];
    for (let i = 0; i < count; i++) {
      const page = pages.page(i);
      offs.push(
        cache.subscribe<Run[]>(pages.key(i), () => ops.sceneRunsPage(film, scene, likedOnly, page), (s) =>
          setShown((old) => {
            const next = [...old];
            next[i] = s.data;
            return next;
          }),
        ),
      );
    }
    return () => offs.forEach((off) => off());
  }, [pages, count]); // eslint-disable-line react-hooks/exhaustive-deps
  const runs = useMemo(() => ScenePages.join(shown.slice(0, count)), [shown, count]);
  return {
    runs,
    more: () => {
      if (pages.loadMore(shown[count - 1], pages.cursors)) setCount(pages.count);
    },
  };
}

export function Batches({ film, scene, liked }: { film: string; scene: string; liked: boolean }) {
  const { runs, more } = useSceneRuns(film, scene, liked);
  const layout = useUi((s) => s.layout);
  const grid = layout.mode === "grid";
  const box = useRef<HTMLDivElement>(null);
  const [away, setAway] = useState(false);
  const [fresh, setFresh] = useState(false);
  const newest = useRef<string | null>(null);
  const prices = usePricesShown();

  useEffect(() => {
    const top = runs[0]?.id ?? null;
    if (newest.current !== null && top !== newest.current && away) setFresh(true);
    newest.current = top;
  }, [runs[0]?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const rows = useMemo(() => {
    if (!grid) return runs.map((r) => ({ key: r.id, run: r, pictures: r.images }));
    const all = runs.flatMap((r) => r.images);
    const out: { key: string; run: Run | null; pictures: Picture[] }[] = [];
    for (let i = 0; i < all.length; i += layout.perRow) out.push({ key: "g" + i, run: null, pictures: all.slice(i, i + layout.perRow) });
    return out;
  }, [runs, grid, layout.perRow]);

  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => box.current,
    estimateSize: () => (grid ? 200 : 300),
    overscan: 4,
  });

  const [selected, setSelected] = useState<string[]>([]);
  const select = (id: string) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const chosen = () =>
    runs.flatMap((r) => r.images.filter((p) => selected.includes(p.id)).map((picture) => ({ picture, prompt: r.prompt })));
  const failed = runs.filter((r) => r.status === "failed");
  const byId = useMemo(() => new Map(runs.map((r) => [r.id, r])), [runs]);

  return (
    <div className="batches-wrap">
      <div className="batches-bar">
        <div role="group" aria-label="Layout">
          <button type="button" aria-pressed={!grid} onClick={() => useUi.getState().setLayout({ mode: "batches" })}>
            Batches
          </button>
          <button type="button" aria-pressed={grid} onClick={() => useUi.getState().setLayout({ mode: "grid" })}>
            Grid
          </button>
        </div>
        <button type="button" className="quiet" disabled={layout.perRow >= 8} onClick={() => useUi.getState().setLayout({ perRow: Math.min(8, layout.perRow + 1) })}>
          Smaller
        </button>
        <button type="button" className="quiet" disabled={layout.perRow <= 2} onClick={() => useUi.getState().setLayout({ perRow: Math.max(2, layout.perRow - 1) })}>
          Bigger
        </button>
        <label className="liked-only">
          <input type="checkbox" checked={liked} onChange={() => useUi.getState().toggleLiked()} /> Only liked images
        </label>
        {selected.length > 0 && (
          <span className="selection" data-selection>
            {`${selected.length} selected`}
            <button type="button" className="quiet" onClick={() => void saveImages(film, chosen()).then(() => setSelected([]))}>
              Save images…
            </button>
            <button type="button" className="quiet danger" onClick={() => void deletePictures(film, chosen().map((c) => c.picture)).then(() => setSelected([]))}>
              Delete
            </button>
            <button type="button" className="quiet" onClick={() => setSelected([])}>
              Cancel
            </button>
          </span>
        )}
        {failed.length > 1 && (
          <button type="button" className="quiet" onClick={() => void removeRuns(film, failed)}>
            {`Remove all failed (${failed.length})`}
          </button>
        )}
      </div>
      {fresh && (
        <button
          type="button"
          className="new-results"
          onClick={() => {
            box.current?.scrollTo({ top: 0 });
            setFresh(false);
          }}
        >
          {" New results"}
        </button>
      )}
      <div
        className="batches"
        ref={box}
        data-batches
        onScroll={(e) => {
          const el = e.currentTarget;
          setAway(el.scrollTop > 40);
          if (el.scrollTop < 40) setFresh(false);
          if (el.scrollHeight - el.scrollTop - el.clientHeight < 400) more();
        }}
      >
        {rows.length === 0 && <p className="empty">{liked ? "No liked images here" : "Nothing here yet"}</p>}
        <div style={{ height: v.getTotalSize(), position: "relative" }}>
          {v.getVirtualItems().map((item) => {
            const row = rows[item.index]!;
            return (
              <div key={row.key} data-index={item.index} ref={v.measureElement} style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}>
                {row.run ? (
                  <Batch film={film} run={row.run} perRow={layout.perRow} prices={prices} selected={selected} onSelect={select} />
                ) : (
                  <Pictures film={film} pictures={row.pictures} perRow={layout.perRow} runOf={(p) => byId.get(p.run_id)} selected={selected} onSelect={select} />
                )}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

async function removeRuns(film: string, runs: Run[]) {
  try {
    for (const r of runs) await ops.hideRun(film, r.id);
  } catch (failure) {
    sayFailure(failure);
  }
}

const retryGuards = new Map<string, ReturnType<typeof pressGuard>>();

function Batch(props: { film: string; run: Run; perRow: number; prices: boolean; selected: string[]; onSelect: (id: string) => void }) {
  const { film, run, perRow, prices } = props;
  const word = STATUS_WORDS[run.status];
  const waiting = run.status === "awaiting_confirm";
  const guard = retryGuards.get(run.id) ?? retryGuards.set(run.id, pressGuard()).get(run.id)!;
  const retry = (e: { detail?: number }) => {
    void guard.press(e, async (intent) => {
      try {
        if (run.status === "unknown" && !(await confirm({ title: "Make it again?", body: "This may already have been made and charged.", action: "Make it again" }))) return;
        if (run.status === "collect_failed") return void (await ops.retryDownload(run.id));
        await generateAtPrice(
          (price) => ops.retryRun(run.id, intent, price),
          (title, action) => confirm({ title, body: "The service quotes a new price for this generation.", action }),
        );
      } catch (failure) {
        sayFailure(failure);
      }
    });
  };
  const act = (p: Promise<unknown>) => void p.catch(sayFailure);
  return (
    <section className="batch" data-run={run.id} data-status={run.status} aria-label={run.prompt || "Batch"}>
      <header>
        <p className="batch-prompt">{run.prompt}</p>
        {word && (
          <span className={"run-status" + (MAKING.has(run.status) ? " pulsing" : "")} data-run-status>
            {word}
          </span>
        )}
        {run.status_note && <span className="run-note">{run.status_note}</span>}
        <span className="batch-actions">
          <button type="button" className="quiet" onClick={() => void copyText(run.prompt)}>
            Copy prompt
          </button>
          {run.source !== "added" && (
            <button type="button" className="quiet" title="Put this prompt, its references and settings back in the composer" onClick={() => void reuse(film, run.id)}>
              Reuse
            </button>
          )}
          <button type="button" className="quiet" onClick={() => useUi.getState().askAboutBatch({ runId: run.id, thumb: run.images[0] ? run.images[0].thumb_path || run.images[0].path : null })}>
            Ask
          </button>
          {MAKING.has(run.status) && (
            <button type="button" className="quiet" onClick={() => act(ops.cancelRun(run.id))}>
              Cancel
            </button>
          )}
          {run.status === "unknown" && (
            <button type="button" className="quiet" onClick={() => act(ops.reconcileRun(run.id).then(() => ops.checkAgain(run.id)))}>
              Check
            </button>
          )}
          {FAILED.has(run.status) && (
            <button type="button" className="quiet" onClick={retry}>
              {"Retry" + (prices && run.est_cost_usd != null ? " · " + money(run.est_cost_usd) : "")}
            </button>
          )}
          {run.status === "failed" && (
            <button type="button" className="quiet" onClick={() => act(ops.hideRun(film, run.id))}>
              Remove
            </button>
          )}
          {!MAKING.has(run.status) && !waiting && (
            <button type="button" className="quiet danger" onClick={() => void deleteBatch(film, run)}>
              Delete batch…
            </button>
          )}
        </span>
      </header>
      {waiting && (
        <div className="awaiting" data-awaiting>
          <span>Ready to generate</span>
          {prices && run.est_cost_usd != null && <span>{money(run.est_cost_usd)}</span>}
          <button type="button" className="primary" onClick={() => act(ops.confirmRun(run.id))}>
            Generate
          </button>
          <button type="button" className="quiet" onClick={() => act(ops.declineRun(run.id))}>
            Cancel
          </button>
        </div>
      )}
      <Pictures film={film} pictures={run.images} perRow={perRow} runOf={() => run} selected={props.selected} onSelect={props.onSelect} />
    </section>
  );
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    say("Copied");
  } catch {
    sayFailure("Couldn't copy that");
  }
}

/** Puts a run's settings back in the composer; "Replaced" with Undo when prompt or references changed. */
export async function reuse(film: string, runId: string): Promise<GeneratorState | null> {
  const before = cache.peek<GeneratorState>(generatorKey(film))?.settings;
  try {
    const state: GeneratorState = await ops.reuseRun(film, runId);
    cache.set(generatorKey(film), state);
    if (before && (before.prompt !== state.settings.prompt || JSON.stringify(before.references) !== JSON.stringify(state.settings.references))) {
      say("Replaced", { label: "Undo", run: () => void ops.sendToGenerator(film, before).then((s: GeneratorState) => cache.set(generatorKey(film), s), sayFailure) });
    }
    window.dispatchEvent(new CustomEvent("composer:focus", { detail: null }));
    return state;
  } catch (failure) {
    sayFailure(failure);
    return null;
  }
}

async function deleteBatch(film: string, run: Run) {
  const n = run.images.length;
  const liked = run.images.some((i) => i.liked);
  const body = `${n === 1 ? "1 image" : n + " images"}${liked ? ". The liked ones leave the canvas too." : "."}`;
  if (!(await confirm({ title: "Delete this batch?", body, action: "Delete batch", danger: true }))) return;
  const d = deletion(film, run.images.filter((i) => i.liked).map((i) => i.id), () => ops.hideRun(film, run.id), () => ops.unhideRun(film, run.id));
  try {
    await d.remove();
  } catch (failure) {
    return sayFailure(failure);
  }
  say("Deleted", { label: "Undo", run: () => void d.back().catch(sayFailure) });
}

/**
 * Deleting pictures takes their cards off the canvases, by unliking the liked ones first; Undo
 * shows the pictures again and then puts the cards back where they were, under their own ids.
 * The toast's Undo and ⌘Z may both come: each step runs once.
 */
function deletion(film: string, liked: readonly string[], hide: () => Promise<unknown>, show: () => Promise<unknown>) {
  let taken: TakenCards = new Map();
  let state: "shown" | "moving" | "gone" = "shown";
  const remove = async () => {
    if (state !== "shown") return;
    state = "moving";
    const off = await unlikePictures(film, liked);
    taken = off.taken;
    try {
      if (off.failure) throw off.failure;
      await hide();
    } catch (failure) {
      state = "shown";
      await putCardsBack(film, taken).catch(() => {});
      throw failure;
    }
    state = "gone";
  };
  const back = async () => {
    if (state !== "gone") return;
    state = "moving";
    try {
      await show();
    } catch (failure) {
      state = "gone";
      throw failure;
    }
    state = "shown";
    await putCardsBack(film, taken);
  };
  return { remove, back };
}

function Pictures(props: {
  film: string;
  pictures: Picture[];
  perRow: number;
  runOf: (p: Picture) => Run | undefined;
  selected: string[];
  onSelect: (id: string) => void;
}) {
  const { pictures, perRow } = props;
  return (
    <div className="pictures" style={{ gridTemplateColumns: `repeat(${perRow}, minmax(0, 1fr))` }}>
      {pictures.map((p) => (
        <PictureTile key={p.id} {...props} p={p} />
      ))}
    </div>
  );
}

/** A picture of a batch: opens, selects, and drags (with the other selected ones) onto a scene or the Canvas switch. */
function PictureTile(props: { film: string; p: Picture; pictures: Picture[]; runOf: (p: Picture) => Run | undefined; selected: string[]; onSelect: (id: string) => void }) {
  const { film, p, pictures, runOf, selected } = props;
  const picked = selected.includes(p.id) ? pictures.filter((x) => selected.includes(x.id)) : [p];
  const data: Dragged = {
    type: "pictures",
    pictures: picked.map((x) => ({ id: x.id, sceneId: x.scene_id })),
    label: picked.length === 1 ? "Image " + (p.idx + 1) : picked.length + " images",
    thumb: p.thumb_path,
  };
  const drag = useDraggable({ id: "picture:" + p.id, data });
  return (
    <button
      ref={drag.setNodeRef}
      {...drag.attributes}
      {...drag.listeners}
      type="button"
      className={"picture" + (selected.includes(p.id) ? " selected" : "")}
      data-picture={p.id}
      aria-label={"Image " + (p.idx + 1)}
      aria-pressed={selected.includes(p.id)}
      aria-roledescription={undefined}
      onClick={(e) => {
        // Shift or ⌘ picks pictures for saving or deleting together.
        if (e.shiftKey || e.metaKey || e.ctrlKey || selected.length > 0) return props.onSelect(p.id);
        useUi.getState().inspect(p, { list: pictures, where: runOf(p)?.prompt ?? "", group: null });
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        openMenu("Image", pictureMenu(film, p, runOf(p)), e.clientX, e.clientY);
      }}
      onKeyDown={(e) => void pictureKey(e, film, p, runOf(p))}
    >
      <SizedPicture path={p.path} thumb={p.thumb_path} fit="contain" />
      {p.liked && <span className="liked-mark" aria-label="Liked">♥</span>}
    </button>
  );
}

function pictureKey(e: React.KeyboardEvent, film: string, p: Picture, run: Run | undefined) {
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  const k = e.key.toLowerCase();
  if (k === "l") return like(film, p);
  if (k === "r") return addReference(film, p.id);
  if (e.key === "Backspace") return deletePictures(film, [p]);
  if (k === "m") return markKey(film, p);
  if (k === "a") return useUi.getState().discuss(p);
  if (k === "v") return makeVideo(film, p);
  void run;
}

export function pictureMenu(film: string, p: Picture, run: Run | undefined): MenuItem[] {
  // M goes with the one line it acts as (markKey).
  const targets = lockTargets(film, p);
  const lockKey = targets.length === 1;
  return [
    { label: "Open", hint: "Enter", run: () => useUi.getState().inspect(p, { list: run?.images ?? [p], where: run?.prompt ?? "", group: null }) },
    { label: "Copy", run: () => void copyPicture(p.id) },
    { label: "Save image…", run: () => void saveImage(film, p, run?.prompt ?? "") },
    { label: "Reference", hint: "R", run: () => void addReference(film, p.id) },
    { label: "Ask assistant", hint: "A", run: () => useUi.getState().discuss(p) },
    { label: "Make video", hint: "V", run: () => void makeVideo(film, p) },
    { label: p.liked ? "Unlike" : "Like", hint: "L", run: () => void like(film, p) },
    ...targets.map((t): MenuItem => ({ label: "Lock as " + t.label, hint: lockKey ? "M" : undefined, run: () => void lockAs(film, t.id, p.id) })),
    { label: "Mark as asset…", hint: lockKey ? undefined : "M", run: () => useUi.getState().mark(p) },
    "separator",
    { label: "Delete", hint: "⌫", danger: true, run: () => void deletePictures(film, [p]) },
  ];
}

/** V: the picture becomes the Start frame of its scene's video. */
async function makeVideo(film: string, p: Picture): Promise<void> {
  const video = await import("../video");
  await video.makeVideo(film, p.id);
}

interface FolderRow {
  id: string;
  kind: string;
  code: string;
  title: string;
  parent_id: string | null;
}

/** M does what its menu line says: locks an asset's picture as its one variant's, else marks it. */
function markKey(film: string, p: Picture): void {
  const targets = lockTargets(film, p);
  if (targets.length === 1) void lockAs(film, targets[0]!.id, p.id);
  else useUi.getState().mark(p);
}

/** Where a picture of an asset's own tab can be locked: its variant, or the asset's variants (the asset itself when it has none). */
function lockTargets(film: string, p: Picture): { id: string; label: string }[] {
  const folders = cache.peek<FolderRow[]>(["scenes", film]) ?? [];
  const home = folders.find((f) => f.id === p.scene_id);
  if (!home || (home.kind !== "asset" && home.kind !== "variant")) return [];
  if (home.kind === "variant") return [{ id: home.id, label: home.title || home.code }];
  const variants = folders.filter((f) => f.parent_id === home.id && f.kind === "variant");
  return variants.length ? variants.map((v) => ({ id: v.id, label: v.title || v.code })) : [{ id: home.id, label: home.title || home.code }];
}

async function lockAs(film: string, folder: string, image: string): Promise<void> {
  try {
    await ops.lockImage(film, folder, image);
    cache.reload(["scenes", film]);
    cache.reload(["assets", film]);
  } catch (failure) {
    sayFailure(failure);
  }
}

export async function copyPicture(id: string) {
  try {
    await navigator.clipboard.writeText(PICTURE_PREFIX + id);
    say("Copied");
  } catch {
    sayFailure("Couldn't copy that image");
  }
}

export async function saveImage(film: string, p: Picture, prompt: string) {
  const name = fileName(prompt, p.id);
  const path = await savePicture(name);
  if (!path) return;
  try {
    await ops.exportImage(film, p.id, path);
    say("Saved " + (path.split("/").pop() ?? name));
  } catch (failure) {
    sayFailure(failure);
  }
}

/** Saves several pictures in one folder, each under its own name. */
export async function saveImages(film: string, list: { picture: Picture; prompt: string }[]) {
  const folder = await chooseImagesFolder();
  if (!folder) return;
  let saved = 0;
  for (const { picture, prompt } of list) {
    try {
      await ops.exportImage(film, picture.id, `${folder}/${fileName(prompt, picture.id)}`);
      saved++;
    } catch {
      // Counted below.
    }
  }
  const name = folder.split("/").pop() || folder;
  if (saved === 0) sayFailure("Couldn't save the images");
  else say(saved === list.length ? `Saved ${saved} images in ${name}` : `Saved ${saved} of ${list.length} images in ${name}`);
}

export async function like(film: string, p: Picture) {
  try {
    if (p.liked && !(await unlikeQuestion(film, [p.id]))) return;
    await ops.setLiked(film, p.id, !p.liked);
    useUi.getState().pulseLike();
  } catch (failure) {
    sayFailure(failure);
  }
}

/** What goes with pictures when they are deleted, in a sentence or two. */
function goesWith(film: string, list: ImageUse[]): string {
  const places = placeNames(film, list);
  const locked = [...new Set(list.flatMap((u) => u.locked))];
  const notes = list.reduce((n, u) => n + u.notes, 0);
  const parts: string[] = [];
  if (places.length) parts.push("It leaves " + listed(places) + ".");
  if (locked.length) parts.push("It stops being the locked image of " + listed(locked) + ".");
  if (notes) parts.push(notes === 1 ? "Its note goes too." : `Its ${notes} notes go too.`);
  return parts.join(" ");
}

export async function deletePictures(film: string, list: Picture[]) {
  const title = list.length === 1 ? "Delete this image?" : `Delete ${list.length} images?`;
  const ids = list.map((p) => p.id);
  if (!(await confirm({ title, body: goesWith(film, await uses(film, ids)), action: "Delete", danger: true }))) return;
  const d = deletion(film, list.filter((p) => p.liked).map((p) => p.id), () => ops.hideImages(film, ids), () => ops.unhideImages(film, ids));
  try {
    await d.remove();
  } catch (failure) {
    return sayFailure(failure);
  }
  // ⌘Z takes it back too, after the toast has gone.
  sayUndoable("Deleted", { undo: () => d.back().catch(sayFailure), redo: () => d.remove().catch(sayFailure) });
}
