import { create } from "zustand";
import { getView, setView as remember } from "../view";
import { CLOSED_MAX, FILM_TAB, canVideo, clamp, syncedClosed, syncedTabs, tabView, type Tab, type View } from "./tabs";
import { TIMINGS } from "./tokens";

export interface ToastAction {
  label: string;
  run: () => void;
}
export interface Toast {
  text: string;
  kind: "info" | "error";
  action?: ToastAction;
  count: number;
}
export interface Layout {
  mode: string;
  perRow: number;
}
export interface Panes {
  sidebar: boolean;
  chat: boolean;
}
export type Mode = "generate" | "canvas";
export interface PictureRef {
  id: string;
  sceneId?: string | null;
  runId?: string | null;
}

/** A moment of a video to ask the assistant about: a frame (or the whole video) and the mark there. */
export interface VideoMoment {
  video_id: string;
  frame: number | null;
  mark_id: string | null;
}
/** The batch of pictures being asked about, with a picture to show for it. */
export interface AskedBatch {
  runId: string;
  thumb: string | null;
}

/** A compared reference goes as a picture of the film or as an upload, whichever it is. */
export interface ComparedPicture {
  imageId: string | null;
  uploadId: string | null;
  thumb: string | null;
}

export interface UiState {
  projectId: string | null;
  view: string;
  inspecting: unknown;
  inspectFrom: unknown;
  watching: unknown;
  discussImage: unknown;
  /** The picture the viewer compared the discussed one with, sent beside it. */
  discussCompared: ComparedPicture | null;
  askedBatch: AskedBatch | null;
  videoMoments: VideoMoment[];
  panel: "none" | "setup";
  toasts: { current: Toast | null; waiting: Toast | null };
  chatDrops: unknown[];
  pickerDrops: unknown[];
  fileDrag: boolean;
  tabs: Tab[];
  activeTab: number;
  closedTabs: Tab[];
  tabAlias: Record<string, string>;
  videoHomes: string[] | null;
  /** The folders that show nothing but their canvas (the kind folders): their tabs are canvas tabs. */
  canvasOnly: string[];
  tabsFilm: string | null;
  layout: Layout;
  marking: unknown;
  chatId: string | null;
  panes: Record<Mode, Panes>;
  hidden: Partial<Record<Mode, Panes>>;
  likedAt: number;
  reveal: { imageId: string; runId: string | null; at: number } | null;
  bellGo: unknown;
  noteReveal: { sceneId: string; noteId: string; at: number } | null;
  canvasReveal: { sceneId: string; imageId: string; shotId?: string; at: number } | null;

  open(film: string | null): void;
  setView(view: string): void;
  inspect(picture: unknown, from?: unknown): void;
  discuss(picture: unknown, compared?: ComparedPicture | null): void;
  askAboutBatch(batch: AskedBatch | null): void;
  askAboutVideos(moments: readonly VideoMoment[]): void;
  setPanel(panel: "none" | "setup"): void;
  say(text: string, kind?: "info" | "error", action?: ToastAction): void;
  dismissToast(): void;
  /** Takes away the toast that offers `action`, shown or waiting: what it offered was done elsewhere. */
  withdrawToast(action: ToastAction): void;
  syncTabs(film: string, scenes: string[], aliases?: Record<string, string>, videoHomes?: string[] | null, canvasOnly?: string[]): void;
  openScene(scene: string, newTab?: boolean, media?: "video" | "images"): void;
  activate(index: number): void;
  closeTab(index: number): void;
  moveTab(from: number, to: number): void;
  closeOthers(index: number): void;
  reopenTab(): void;
  toggleLiked(): void;
  setCanvas(on: boolean): void;
  showView(view: View): void;
  setLayout(patch: Partial<Layout>): void;
  mark(picture: unknown): void;
  openChat(chat: string | null): void;
  syncChat(film: string, chats: string[]): void;
  toggleSidebar(): void;
  toggleChat(on?: boolean): void;
  toggleFocus(): void;
  pulseLike(): void;
  showInGenerate(picture: PictureRef): void;
  showOnCanvas(picture: PictureRef, scene: string | null): void;
  watch(request: unknown): void;
}

const DEFAULT_LAYOUT: Layout = { mode: "batches", perRow: 4 };

function layoutOf(film: string | null): Layout {
  const general = getView<Layout | null>("quorvella.layout", null);
  const own = film ? getView<Layout | null>("quorvella.layout." + film, null) : null;
  return { ...DEFAULT_LAYOUT, ...(own ?? general ?? {}) };
}

function panesOf(): Record<Mode, Panes> {
  const sidebar = getView("quorvella.sidebar", true);
  return getView("quorvella.panes", { generate: { sidebar, chat: true }, canvas: { sidebar: true, chat: false } });
}

const tabsKey = (film: string) => "quorvella.tabs." + film;

/** A folder with no Generate view shows its canvas whatever its tab asks. */
function asShown(tabs: Tab[], canvasOnly: readonly string[]): Tab[] {
  if (canvasOnly.length === 0) return tabs;
  return tabs.map((t) => {
    if (!canvasOnly.includes(t.sceneId) || (t.canvas && !t.media)) return t;
    const { media: _, ...pictures } = t;
    return { ...pictures, canvas: true };
  });
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;

export const useUi = create<UiState>()((set, get) => {
  const saveTabs = () => {
    const { projectId, tabs, activeTab } = get();
    if (projectId) remember(tabsKey(projectId), { tabs, activeTab });
  };
  const setTabs = (list: Tab[], activeTab: number, more: Partial<UiState> = {}) => {
    const tabs = asShown(list, more.canvasOnly ?? get().canvasOnly);
    set({ tabs, activeTab: clamp(activeTab, tabs.length), ...more });
    saveTabs();
  };
  const changeActive = (change: (t: Tab) => Tab) => {
    const { tabs, activeTab } = get();
    const t = tabs[activeTab];
    if (!t) return;
    setTabs(tabs.map((x, i) => (i === activeTab ? change(x) : x)), activeTab);
  };
  const timeToast = () => {
    clearTimeout(toastTimer);
    const shown = get().toasts.current;
    if (shown?.kind !== "info") return;
    toastTimer = setTimeout(() => get().toasts.current === shown && get().dismissToast(), TIMINGS.toast);
  };
  const mode = (): Mode => (tabView(get().tabs[get().activeTab]) === "canvas" ? "canvas" : "generate");
  const setPanes = (change: (p: Panes) => Panes) => {
    const m = mode();
    const panes = { ...get().panes, [m]: change(get().panes[m]) };
    set({ panes, hidden: { ...get().hidden, [m]: undefined } });
    remember("quorvella.panes", panes);
  };

  return {
    projectId: null,
    view: "all",
    inspecting: null,
    inspectFrom: null,
    watching: null,
    discussImage: null,
    discussCompared: null,
    askedBatch: null,
    videoMoments: [],
    panel: "none",
    toasts: { current: null, waiting: null },
    chatDrops: [],
    pickerDrops: [],
    fileDrag: false,
    tabs: [],
    activeTab: 0,
    closedTabs: [],
    tabAlias: {},
    videoHomes: null,
    canvasOnly: [],
    tabsFilm: null,
    layout: DEFAULT_LAYOUT,
    marking: null,
    chatId: null,
    panes: panesOf(),
    hidden: {},
    likedAt: 0,
    reveal: null,
    bellGo: null,
    noteReveal: null,
    canvasReveal: null,

    open(film) {
      clearTimeout(toastTimer);
      set({
        projectId: film,
        inspecting: null,
        inspectFrom: null,
        watching: null,
        view: "all",
        tabs: [],
        activeTab: 0,
        closedTabs: [],
        canvasOnly: [],
        tabsFilm: null,
        chatId: null,
        discussImage: null,
        discussCompared: null,
        askedBatch: null,
        videoMoments: [],
        toasts: { current: null, waiting: null },
        layout: layoutOf(film),
        panes: panesOf(),
        hidden: {},
      });
    },
    setView: (view) => set({ view }),
    inspect: (picture, from = null) => set({ inspecting: picture, inspectFrom: from }),
    discuss: (picture, compared = null) => set({ discussImage: picture, discussCompared: compared }),
    askAboutBatch: (batch) => set({ askedBatch: batch }),
    // Held until the composer takes them: the assistant may be hidden when they are asked about.
    askAboutVideos(moments) {
      if (moments.length > 0) set((s) => ({ videoMoments: [...s.videoMoments, ...moments] }));
    },
    setPanel: (panel) => set({ panel }),

    say(text, kind = "info", action) {
      const { current, waiting } = get().toasts;
      if (current && current.text === text && current.kind === kind && !current.action && !action) {
        set({ toasts: { current: { ...current, count: current.count + 1 }, waiting } });
      } else {
        const toast: Toast = { text, kind, count: 1, ...(action ? { action } : {}) };
        if (kind === "info" && current?.kind === "error") set({ toasts: { current, waiting: toast } });
        else set({ toasts: { current: toast, waiting } });
      }
      timeToast();
    },
    dismissToast() {
      set({ toasts: { current: get().toasts.waiting, waiting: null } });
      timeToast();
    },
    withdrawToast(action) {
      const { current, waiting } = get().toasts;
      if (current?.action === action) get().dismissToast();
      else if (waiting?.action === action) set({ toasts: { current, waiting: null } });
    },

    syncTabs(film, scenes, aliases = {}, videoHomes = null, canvasOnly = []) {
      const s = get();
      const start = s.tabsFilm === film && s.projectId === film ? { tabs: s.tabs, activeTab: s.activeTab } : getView(tabsKey(film), { tabs: [], activeTab: 0 });
      const next = syncedTabs(start, scenes, aliases, videoHomes);
      set({
        tabsFilm: film,
        tabAlias: { ...s.tabAlias, ...aliases },
        videoHomes,
        closedTabs: syncedClosed(s.tabsFilm === film ? s.closedTabs : [], scenes, aliases, videoHomes),
      });
      setTabs(next.tabs, next.activeTab, { canvasOnly });
    },
    openScene(raw, newTab = false, media) {
      const s = get();
      const scene = s.tabAlias[raw] ?? raw;
      const want = media === "video" && !canVideo(scene, s.videoHomes) ? "images" : media;
      const lastKey = s.projectId ? "quorvella.lastMedia." + s.projectId : null;
      const last = lastKey ? getView<Record<string, string>>(lastKey, {}) : {};
      const at = s.tabs.findIndex((t) => t.sceneId === scene);
      let tab: Tab;
      if (at >= 0) {
        tab = { ...s.tabs[at]! };
        if (want === "video") tab.media = "video";
        else if (want === "images") delete tab.media;
        setTabs(s.tabs.map((t, i) => (i === at ? tab : t)), at);
      } else {
        const video = want === "video" || (want === undefined && last[scene] === "video" && canVideo(scene, s.videoHomes));
        tab = { sceneId: scene, liked: false, ...(video ? { media: "video" as const } : {}) };
        if (newTab || s.tabs.length === 0) {
          const i = s.tabs.length === 0 ? 0 : s.activeTab + 1;
          setTabs([...s.tabs.slice(0, i), tab, ...s.tabs.slice(i)], i);
        } else {
          setTabs(s.tabs.map((t, i) => (i === s.activeTab ? tab : t)), s.activeTab);
        }
      }
      if (lastKey && scene !== FILM_TAB) remember(lastKey, { ...last, [scene]: tab.media === "video" ? "video" : "images" });
    },
    activate: (index) => setTabs(get().tabs, index),
    closeTab(index) {
      const { tabs, activeTab, closedTabs } = get();
      const closed = tabs[index];
      if (!closed) return;
      const rest = tabs.filter((_, i) => i !== index);
      setTabs(rest, index < activeTab ? activeTab - 1 : activeTab, { closedTabs: [closed, ...closedTabs].slice(0, CLOSED_MAX) });
    },
    moveTab(from, to) {
      const { tabs, activeTab } = get();
      const moved = tabs[from];
      if (!moved) return;
      const active = tabs[activeTab];
      const rest = tabs.filter((_, i) => i !== from);
      rest.splice(clamp(to, rest.length + 1), 0, moved);
      setTabs(rest, active ? rest.indexOf(active) : 0);
    },
    closeOthers(index) {
      const { tabs, closedTabs } = get();
      const kept = tabs[index];
      if (!kept) return;
      setTabs([kept], 0, { closedTabs: [...tabs.filter((_, i) => i !== index), ...closedTabs].slice(0, CLOSED_MAX) });
    },
    reopenTab() {
      const { tabs, activeTab, closedTabs } = get();
      const [tab, ...rest] = closedTabs;
      if (!tab) return;
      const at = tabs.findIndex((t) => t.sceneId === tab.sceneId);
      if (at >= 0) {
        const view: Partial<Tab> = { canvas: tab.canvas, media: tab.media };
        setTabs(tabs.map((t, i) => (i === at ? { ...t, ...view } : t)), at, { closedTabs: rest });
        return;
      }
      const i = tabs.length === 0 ? 0 : activeTab + 1;
      setTabs([...tabs.slice(0, i), tab, ...tabs.slice(i)], i, { closedTabs: rest });
    },
    toggleLiked: () => changeActive((t) => ({ ...t, liked: !t.liked })),
    setCanvas: (on) =>
      changeActive((t) => {
        const { media: _, ...pictures } = t;
        return { ...pictures, canvas: on };
      }),
    showView(view) {
      if (view === "canvas") return get().setCanvas(true);
      const s = get();
      const t = s.tabs[s.activeTab];
      if (!t) return;
      if (view === "video") {
        if (canVideo(t.sceneId, s.videoHomes)) changeActive((x) => ({ ...x, media: "video" }));
        return;
      }
      changeActive(({ media: _, ...x }) => ({ ...x, canvas: false }));
    },
    setLayout(patch) {
      const film = get().projectId;
      const perRow = patch.perRow === undefined ? undefined : Math.max(2, Math.min(8, patch.perRow));
      const layout = { ...get().layout, ...patch, ...(perRow === undefined ? {} : { perRow }) };
      set({ layout });
      remember(film ? "quorvella.layout." + film : "quorvella.layout", layout);
    },
    mark: (picture) => set({ marking: picture }),
    openChat(chat) {
      set({ chatId: chat });
      const film = get().projectId;
      if (film) remember("quorvella.chat." + film, chat);
    },
    syncChat(film, chats) {
      const kept = get().chatId ?? getView<string | null>("quorvella.chat." + film, null);
      set({ chatId: kept && chats.includes(kept) ? kept : (chats[0] ?? null) });
    },
    toggleSidebar: () => setPanes((p) => ({ ...p, sidebar: !p.sidebar })),
    toggleChat: (on) => setPanes((p) => ({ ...p, chat: on ?? !p.chat })),
    toggleFocus() {
      const m = mode();
      const { panes, hidden } = get();
      const before = hidden[m];
      if (before) set({ panes: { ...panes, [m]: before }, hidden: { ...hidden, [m]: undefined } });
      else set({ panes: { ...panes, [m]: { sidebar: false, chat: false } }, hidden: { ...hidden, [m]: panes[m] } });
    },
    pulseLike: () => set({ likedAt: Date.now() }),
    showInGenerate(picture) {
      const s = get();
      if (picture.sceneId) s.openScene(picture.sceneId, true, "images");
      changeActive(({ media: _, ...t }) => ({ ...t, canvas: false, liked: false }));
      set({ inspecting: null, reveal: { imageId: picture.id, runId: picture.runId ?? null, at: Date.now() } });
    },
    showOnCanvas(picture, scene) {
      const where = scene ?? FILM_TAB;
      get().openScene(where, false, "images");
      get().setCanvas(true);
      set({ canvasReveal: { sceneId: where, imageId: picture.id, at: Date.now() } });
    },
    watch: (request) => set({ watching: request }),
  };
});

// Selectors.
export const activeTab = (s: UiState) => s.tabs[s.activeTab];
export const activeScene = (s: UiState) => s.tabs[s.activeTab]?.sceneId ?? null;
export const activeMedia = (s: UiState) => (s.tabs[s.activeTab]?.media === "video" ? "video" : "images");
export const activeView = (s: UiState) => tabView(s.tabs[s.activeTab]);
export const uiMode = (s: UiState): Mode => (activeView(s) === "canvas" ? "canvas" : "generate");
export const modePanes = (s: UiState) => s.panes[uiMode(s)];
export const focusOn = (s: UiState) => s.hidden[uiMode(s)] !== undefined;
