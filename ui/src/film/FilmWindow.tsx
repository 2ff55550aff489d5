import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import "./film.css";
import { ops } from "../commands";
import { useQuery } from "../cache";
import { onFileDrop, type FileDrop } from "../files";
import { editable, takenByDialog } from "../shell/guards";
import { sayFailure } from "../shell/hud";
import { APP, find, tabNumber, WORK } from "../shortcuts";
import { activeTab, activeView, canvasGesture, FILM_TAB, modePanes, useUi, type Tab } from "../ui";
import { loadCanvas, WARM_CANVAS_AFTER } from "./canvas";
import { GoTo } from "./GoTo";
import { Sidebar } from "./Sidebar";
import { mayEdit, useAccess, useFolders, useVideoCounts } from "./state";
import { useKeptBrief } from "./tab/briefState";
import { addPictureFiles, isPicture, PICTURE_PATH, PICTURE_PREFIX } from "./pictures";
import { addDocumentPaths } from "./tab/Documents";
import { FilmTab } from "./tab/FilmTab";
import { addReferencePaths } from "./tab/References";
import { hasModeSwitch, TabBar, tabName } from "./TabBar";
import { CursorLayer, useLiveHere } from "../people";
import { batchSentence, isKind, isScene, tabAliases, type Folder } from "./texts";
import { pageUndo } from "./undo";
import { Generate } from "../generate";
import { Viewer } from "../viewer";
import { AssistantPanel } from "../assistant";
import { VideoTab, VideoViewer } from "../video";

export const SKELETON_AFTER = 300;
export const SKELETON_BARS = [72, 56, 64, 48, 60, 52];

/** The page events the film window sends other screens. */
export const PAGE_EVENTS = ["canvas:files", "video:files", "canvas:paste", "video:paste", "composer:focus"] as const;
export function pageEvent(name: (typeof PAGE_EVENTS)[number], detail: unknown = null): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

/** What the active tab shows. */
export type Shown = "film" | "canvas" | "video" | "generate" | "none";
export function shownFor(t: Tab | undefined, folders: readonly Folder[]): Shown {
  if (!t) return "none";
  if (t.sceneId === FILM_TAB) return t.canvas ? "canvas" : "film";
  if (t.media === "video") return "video";
  const f = folders.find((x) => x.id === t.sceneId);
  if (f && isKind(f)) return "canvas";
  return t.canvas ? "canvas" : "generate";
}

export function FilmWindow({ name }: { name: string }) {
  const film = useUi((s) => s.projectId)!;
  const folders = useFolders(film);
  const [late, setLate] = useState(false);
  useEffect(() => {
    pageUndo.clear();
    const skeleton = setTimeout(() => setLate(true), SKELETON_AFTER);
    const warm = setTimeout(() => void loadCanvas().catch(() => {}), WARM_CANVAS_AFTER);
    return () => (clearTimeout(skeleton), clearTimeout(warm));
  }, [film]);
  if (!folders.data) {
    return (
      <main className="film loading" data-screen="film" aria-busy="true">
        {late && (
          <div className="sidebar skeleton" data-skeleton>
            {SKELETON_BARS.map((w, i) => (
              <span key={i} className="bar" style={{ width: w + "%" }} />
            ))}
          </div>
        )}
      </main>
    );
  }
  return <FilmFrame film={film} name={name} folders={folders.data} />;
}

function FilmFrame({ film, name, folders }: { film: string; name: string; folders: Folder[] }) {
  const access = useAccess(film).data;
  const videos = useVideoCounts(film).data ?? {};
  const films = useQuery<{ id: string; name: string }[]>(["project_cards"], () => ops.projectCards()).data ?? [];
  const tab = useUi(activeTab);
  const panes = useUi(modePanes);
  const [goTo, setGoTo] = useState(false);
  const edit = mayEdit(access);

  // The tabs follow the folders: variants open as their asset, scenes are the video homes, a kind
  // folder's tab is a canvas tab.
  const ids = useMemo(() => folders.map((f) => f.id), [folders]);
  useEffect(() => {
    useUi.getState().syncTabs(film, ids, tabAliases(folders), folders.filter(isScene).map((f) => f.id), folders.filter(isKind).map((f) => f.id));
  }, [film, ids.join()]); // eslint-disable-line react-hooks/exhaustive-deps

  const activeId = tab?.sceneId ?? null;
  useEffect(() => {
    const f = folders.find((x) => x.id === activeId);
    if (f && !isKind(f) && edit) void ops.setActiveScene(film, f.id).catch(() => {});
  }, [film, activeId, edit]); // eslint-disable-line react-hooks/exhaustive-deps

  const bellGo = useUi((s) => s.bellGo) as { source?: string; scene_id?: string | null; project_id?: string; note_id?: string | null } | null;
  useEffect(() => {
    if (bellGo && bellGo.project_id === film && (bellGo.source === "canvas_nodes" || bellGo.source === "notes")) {
      // The canvas view takes it from here once its tab shows.
      useUi.getState().openScene(bellGo.scene_id ?? FILM_TAB, false, "images");
      useUi.getState().setCanvas(true);
      return;
    }
    if (!bellGo || bellGo.source !== "scenes" || bellGo.project_id !== film || !bellGo.scene_id) return;
    useUi.setState({ bellGo: null });
    useUi.getState().openScene(bellGo.scene_id, true);
  }, [bellGo, film]);

  useFilmKeys(film, folders, edit, goTo, () => setGoTo((g) => !g));
  useKeptBrief(film);
  useDropsAndPastes(film, edit);
  const runs = useQuery<RunRow[]>(["runs", film], () => ops.listRuns(film)).data;
  const batch = useBatchNews(runs);
  const making = useMemo(() => new Set((runs ?? []).filter((r) => r.settings?.video && IN_PROGRESS.includes(r.status)).map((r) => r.scene_id)), [runs]);

  const shown = shownFor(tab, folders);
  useLiveHere(film, tab, shown === "canvas", tab ? tabName(tab, folders) : "");
  return (
    <main className="film" data-screen="film">
      {panes.sidebar && <Sidebar film={film} name={name} folders={folders} access={access} videos={videos} making={making} films={films} onGoTo={() => setGoTo(true)} />}
      <section className="film-middle">
        <TabBar film={film} name={name} folders={folders} />
        <div className="tab-view" data-shown={shown}>
          {shown === "film" && <FilmTab film={film} name={name} />}
          {shown === "generate" && (
            <div className="view-slot" data-slot="generate" data-scene={activeId}>
              <Generate film={film} scene={activeId} />
            </div>
          )}
          {shown === "video" && (
            <div className="view-slot" data-slot="video" data-scene={activeId}>
              {activeId && <VideoTab film={film} scene={activeId} />}
            </div>
          )}
          {shown === "none" && <p className="no-tab">Open a scene from the sidebar</p>}
          <Canvases film={film} shown={shown === "canvas" ? activeId : null} />
        </div>
      </section>
      {panes.chat && (
        <aside className="assistant-slot" data-slot="assistant">
          <AssistantPanel film={film} />
        </aside>
      )}
      <div className="live" role="status" aria-live="polite" data-batch>
        {batch}
      </div>
      {goTo && <GoTo folders={folders} onClose={() => setGoTo(false)} />}
      <Viewer film={film} />
      <VideoViewer film={film} />
    </main>
  );
}

const CanvasView = lazy(() => loadCanvas().then((m) => ({ default: (m as typeof import("../canvas")).CanvasView })));

/** Every canvas shown once stays mounted, hidden while its tab shows another view. */
function Canvases({ film, shown }: { film: string; shown: string | null }) {
  const [mounted, setMounted] = useState<string[]>([]);
  useEffect(() => {
    if (shown && !mounted.includes(shown)) setMounted((m) => [...m, shown]);
    if (shown) void loadCanvas().catch(sayFailure);
  }, [shown]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <>
      {mounted.map((id) => (
        <div key={id} className="view-slot canvas-slot" data-slot="canvas" data-scene={id} data-drop="canvas" hidden={id !== shown}>
          <Suspense fallback={id === shown ? <CursorLayer film={film} place={id} /> : null}>
            <CanvasView film={film} scene={id} />
          </Suspense>
        </div>
      ))}
    </>
  );
}

function useFilmKeys(film: string, folders: readonly Folder[], edit: boolean, goTo: boolean, toggleGoTo: () => void) {
  const state = useRef({ folders, edit, goTo, toggleGoTo });
  state.current = { folders, edit, goTo, toggleGoTo };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ui = useUi.getState();
      const app = find(APP, e);
      // ⌘W goes first, before any field or view takes it; held down, it closes one tab.
      if (app?.id === "close-tab") {
        e.preventDefault();
        if (e.repeat || takenByDialog(e) || canvasGesture.running) return;
        if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
        if (ui.tabs.length) ui.closeTab(ui.activeTab);
        return;
      }
      // ⌘K closes Go to from inside it; any other dialog keeps its keys.
      if (takenByDialog(e) && !(app?.id === "go-to" && state.current.goTo)) return;
      switch (app?.id) {
        case "go-to":
          e.preventDefault();
          return state.current.toggleGoTo();
        case "assistant":
          e.preventDefault();
          return ui.toggleChat();
        case "left-panel":
          e.preventDefault();
          return ui.toggleSidebar();
        case "focus":
          e.preventDefault();
          return ui.toggleFocus();
        case "mode": {
          const t = activeTab(ui);
          if (!hasModeSwitch(t, state.current.folders)) return;
          e.preventDefault();
          // Swapping the view under a drag would leave the drag nowhere.
          if (canvasGesture.running) return;
          return ui.setCanvas(!t!.canvas);
        }
        case "reopen-tab":
          e.preventDefault();
          return ui.reopenTab();
        case "tab": {
          e.preventDefault();
          const n = tabNumber(e);
          return ui.activate(n === 9 ? ui.tabs.length - 1 : n - 1);
        }
      }
      const work = find(WORK, e)?.id;
      if ((work === "undo" || work === "redo") && !editable(e.target) && !takenByDialog(e) && activeView(ui) !== "canvas" && state.current.edit) {
        e.preventDefault();
        void (work === "undo" ? pageUndo.undo() : pageUndo.redo());
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [film]);
}

/** The active scene's id for new pictures: the film tab's go to the film itself. */
const sceneForPictures = () => {
  const id = useUi.getState().tabs[useUi.getState().activeTab]?.sceneId ?? null;
  return id === FILM_TAB ? null : id;
};

function useDropsAndPastes(film: string, edit: boolean) {
  const may = useRef(edit);
  may.current = edit;
  useEffect(() => {
    let marked: Element | null = null;
    const mark = (el: Element | null) => {
      if (marked === el) return;
      marked?.removeAttribute("data-drop-over");
      marked = el;
      if (el && el.getAttribute("data-drop") !== "canvas") el.setAttribute("data-drop-over", "");
    };
    const off = onFileDrop((d: FileDrop) => {
      if (!may.current) return mark(null);
      const el = d.kind === "leave" ? null : document.elementFromPoint(d.x, d.y)?.closest("[data-drop]") ?? null;
      if (d.kind !== "drop") return mark(el);
      mark(null);
      const where = el?.getAttribute("data-drop");
      const view = activeView(useUi.getState());
      if (where === "canvas") return pageEvent("canvas:files", { paths: d.paths, x: d.x, y: d.y });
      if (where === "chat") return useUi.setState((s) => ({ chatDrops: [...s.chatDrops, ...d.paths] }));
      if (where === "picker") return useUi.setState((s) => ({ pickerDrops: [...s.pickerDrops, ...d.paths] }));
      if (where === "generator" && view === "video") return pageEvent("video:files", { paths: d.paths, x: d.x, y: d.y });
      if (where === "documents") return void addDocumentPaths(film, d.paths);
      if (where === "references") return void addReferencePaths(film, d.paths);
      if (where === "generator" || where === "film") {
        const pictures = d.paths.filter((p) => PICTURE_PATH.test(p));
        const references = where === "generator";
        if (pictures.length)
          void ops
            .addImages(film, sceneForPictures(), pictures, "computer")
            .then((imgs: { id: string }[]) => pageEvent("composer:focus", references ? { pictureIds: imgs.map((i) => i.id) } : undefined), sayFailure);
      }
    });
    const onPaste = (e: ClipboardEvent) => {
      if (!may.current || editable(e.target) || document.querySelector('[role="dialog"]:not([data-viewer]), [role="alertdialog"]')) return;
      const data = e.clipboardData;
      if (!data) return;
      const files = [...data.files].filter(isPicture);
      const text = data.getData("text/plain");
      const id = text.startsWith(PICTURE_PREFIX) ? text.slice(PICTURE_PREFIX.length).trim() : null;
      const view = activeView(useUi.getState());
      // The Video tab says why a pasted video can't be taken.
      if (view === "video" && [...data.files].some((f) => f.type.startsWith("video/"))) {
        e.preventDefault();
        return pageEvent("video:paste", { files: [...data.files], pictureId: id });
      }
      if (files.length === 0 && !id) return;
      e.preventDefault();
      const t = activeTab(useUi.getState());
      const canvas = view === "canvas" || (t && t.sceneId !== FILM_TAB && document.querySelector('[data-slot="canvas"]:not([hidden])'));
      if (canvas) return pageEvent("canvas:paste", { files, pictureId: id });
      if (view === "video") return pageEvent("video:paste", { files, pictureId: id });
      if (files.length === 0) return pageEvent("composer:focus", { pictureId: id });
      void addPictureFiles(film, sceneForPictures(), files, "pasted").then((imgs) => pageEvent("composer:focus", { pictureIds: imgs.map((i) => i.id) }));
    };
    window.addEventListener("paste", onPaste);
    return () => (off(), window.removeEventListener("paste", onPaste));
  }, [film]);
}

interface RunRow {
  id: string;
  status: string;
  prompt: string;
  scene_id: string | null;
  settings?: { video?: unknown };
}

const IN_PROGRESS = ["awaiting_confirm", "submitting", "queued", "running", "collecting"];

/** The newest batch news for the live region: a run of the film that changed status. */
function useBatchNews(runs: RunRow[] | undefined): string {
  const [news, setNews] = useState("");
  const seen = useRef<Map<string, string> | null>(null);
  useEffect(() => {
    if (!runs) return;
    const first = seen.current === null;
    seen.current ??= new Map();
    for (const r of runs) {
      const was = seen.current.get(r.id);
      seen.current.set(r.id, r.status);
      if (first || was === r.status) continue;
      const s = batchSentence(r.status, r.prompt);
      if (s) setNews(s);
    }
  }, [runs]);
  return news;
}
