import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useDraggable, useDroppable } from "@dnd-kit/core";
import { ChevronLeft, ChevronRight, Film, Heart, LayoutGrid, PanelLeftOpen, PanelRightOpen, Plus, Sparkles, Video, X } from "lucide-react";
import { ops } from "../commands";
import { useQuery } from "../cache";
import { SizedPicture } from "../media";
import { Bell, Faces } from "../people";
import { openMenu, type MenuItem } from "../shell/hud";
import { keyLabel } from "../shortcuts/keys";
import { activeTab, FILM_TAB, modePanes, tabView, useUi, type Tab } from "../ui";
import type { Dragged, Target } from "./dnd";
import { displayName, isKind, isScene, kindBadge, type Folder } from "./texts";

/** The paging buttons move the strip by this share of its visible width. */
export const PAGE_SHARE = 0.8;

export function tabName(t: Tab, folders: readonly Folder[]): string {
  if (t.sceneId === FILM_TAB) return "Film";
  const f = folders.find((x) => x.id === t.sceneId);
  return f ? displayName(f, folders) : "";
}

/** Whether the tab can switch between Generate (or the Brief) and its canvas. */
export function hasModeSwitch(t: Tab | undefined, folders: readonly Folder[]): boolean {
  if (!t || t.media === "video") return false;
  if (t.sceneId === FILM_TAB) return true;
  const f = folders.find((x) => x.id === t.sceneId);
  return f !== undefined && (isScene(f) || f.kind === "asset");
}

export function TabBar({ film, name, folders }: { film: string; name: string; folders: Folder[] }) {
  const tabs = useUi((s) => s.tabs);
  const active = useUi((s) => s.activeTab);
  const sidebar = useUi((s) => modePanes(s).sidebar);
  const chat = useUi((s) => modePanes(s).chat);
  const strip = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState({ left: false, right: false });

  const measure = () => {
    const s = strip.current;
    if (!s) return;
    setOverflow({ left: s.scrollLeft > 1, right: s.scrollLeft + s.clientWidth < s.scrollWidth - 1 });
  };
  useLayoutEffect(measure, [tabs]);
  useEffect(() => {
    const s = strip.current;
    if (!s) return;
    const seen = new ResizeObserver(measure);
    seen.observe(s);
    return () => seen.disconnect();
  }, []);
  useEffect(() => {
    strip.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [active, tabs.length]);
  const page = (dir: 1 | -1) => strip.current?.scrollBy({ left: dir * strip.current.clientWidth * PAGE_SHARE, behavior: "smooth" });

  const more = (e: React.MouseEvent<HTMLButtonElement>) => {
    const open = new Set(tabs.map((t) => t.sceneId));
    const items: MenuItem[] = folders
      .filter((f) => (isScene(f) || f.kind === "asset") && !open.has(f.id))
      .map((f) => ({ label: displayName(f, folders), run: () => useUi.getState().openScene(f.id, true) }));
    const r = e.currentTarget.getBoundingClientRect();
    openMenu("Open a scene in a new tab", items.length ? items : [{ label: "Every scene is open", disabled: true, run: () => {} }], r.left, r.bottom + 4, false, r);
  };

  return (
    <div className="tab-bar" data-tab-bar>
      {!sidebar && (
        <>
          <button type="button" className="icon quiet" aria-label="Show left panel" title="Show left panel (⌘\)" onClick={() => useUi.getState().toggleSidebar()}>
            <PanelLeftOpen size={14} />
          </button>
          <span className="bell-slot" data-slot="bell">
            <Bell />
          </span>
        </>
      )}
      {overflow.left && (
        <button type="button" className="icon quiet" aria-label="Earlier tabs" onClick={() => page(-1)}>
          <ChevronLeft size={14} />
        </button>
      )}
      <div
        ref={strip}
        className={"tab-strip" + (overflow.left ? " fade-left" : "") + (overflow.right ? " fade-right" : "")}
        role="tablist"
        aria-label="Open scenes"
        onScroll={measure}
        onWheel={(e) => {
          if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
        }}
      >
        {tabs.map((t, i) => (
          <TabItem key={t.sceneId} tab={t} index={i} active={i === active} folders={folders} count={tabs.length} />
        ))}
      </div>
      {overflow.right && (
        <button type="button" className="icon quiet" aria-label="More tabs" onClick={() => page(1)}>
          <ChevronRight size={14} />
        </button>
      )}
      <button type="button" className="icon quiet" aria-label="Open a scene in a new tab" title="Open a scene in a new tab" onClick={more}>
        <Plus size={14} />
      </button>
      <span className="tab-bar-gap" />
      <span className="faces-slot" data-slot="faces">
        <Faces film={film} name={name} folders={folders} />
      </span>
      <ModeSwitch folders={folders} />
      {!chat && (
        <button type="button" className="icon quiet" aria-label="Show assistant" title="Show assistant (⌘J)" onClick={() => useUi.getState().toggleChat(true)}>
          <PanelRightOpen size={14} />
        </button>
      )}
    </div>
  );
}

interface AssetView {
  id: string;
  variants: { thumb_path: string | null; path: string | null }[];
}

function TabIcon({ tab, folders }: { tab: Tab; folders: readonly Folder[] }) {
  const film = useUi((s) => s.projectId) ?? "";
  const assets = useQuery<AssetView[]>(["assets", film], () => ops.listAssets(film)).data;
  if (tab.sceneId === FILM_TAB) return <Film size={13} aria-hidden="true" />;
  const f = folders.find((x) => x.id === tab.sceneId);
  const badge = f && isKind(f) ? kindBadge(f.kind) : null;
  if (badge) return <span className="badge">{badge}</span>;
  const first = f?.kind === "asset" ? assets?.find((a) => a.id === f.id)?.variants[0] : undefined;
  if (first?.path) return <SizedPicture path={first.path} thumb={first.thumb_path} size={64} className="tab-thumb" />;
  const view = tabView(tab);
  if (view === "video") return <Video size={13} aria-hidden="true" />;
  if (view === "canvas") return <LayoutGrid size={13} aria-hidden="true" />;
  return <Sparkles size={13} aria-hidden="true" />;
}

function TabItem({ tab, index, active, folders, count }: { tab: Tab; index: number; active: boolean; folders: readonly Folder[]; count: number }) {
  const name = tabName(tab, folders);
  const code = tab.sceneId === FILM_TAB ? "Film" : (folders.find((f) => f.id === tab.sceneId)?.code ?? name);
  const data: Dragged = { type: "tab", index, label: name };
  const target: Target = { type: "tab", index };
  const drag = useDraggable({ id: "tab:" + tab.sceneId, data });
  const drop = useDroppable({ id: "tab-drop:" + tab.sceneId, data: target });
  const ui = useUi.getState;
  const menu = (x: number, y: number) =>
    openMenu(name, [
      { label: "Close", hint: "⌘W", run: () => ui().closeTab(index) },
      { label: "Close other tabs", disabled: count < 2, run: () => ui().closeOthers(index) },
    ], x, y);
  return (
    <div
      ref={(el) => (drag.setNodeRef(el), drop.setNodeRef(el))}
      {...drag.attributes}
      {...drag.listeners}
      role="tab"
      tabIndex={active ? 0 : -1}
      aria-selected={active}
      className={"tab" + (active ? " active" : "") + (drop.isOver && !drag.isDragging ? " over" : "") + (drag.isDragging ? " dragging" : "")}
      data-scene={tab.sceneId}
      onClick={() => ui().activate(index)}
      onAuxClick={(e) => e.button === 1 && (e.preventDefault(), ui().closeTab(index))}
      onMouseDown={(e) => e.button === 1 && e.preventDefault()}
      onContextMenu={(e) => (e.preventDefault(), menu(e.clientX, e.clientY))}
    >
      <TabIcon tab={tab} folders={folders} />
      <span className="tab-name">{name}</span>
      <button
        type="button"
        className="icon quiet tab-close"
        aria-label={"Close " + code}
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => (e.stopPropagation(), ui().closeTab(index))}
      >
        <X size={11} />
      </button>
    </div>
  );
}

function ModeSwitch({ folders }: { folders: readonly Folder[] }) {
  const tab = useUi(activeTab);
  const likedAt = useUi((s) => s.likedAt);
  const [tint, setTint] = useState(false);
  const seen = useRef(likedAt);
  useEffect(() => {
    if (likedAt === seen.current) return;
    seen.current = likedAt;
    setTint(true);
    const t = setTimeout(() => setTint(false), 1_400);
    return () => clearTimeout(t);
  }, [likedAt]);
  const inbox = useDroppable({ id: "canvas-switch", data: { type: "canvas-switch" } satisfies Target });
  if (!hasModeSwitch(tab, folders)) return null;
  const canvas = tabView(tab) === "canvas";
  const first = tab!.sceneId === FILM_TAB ? "Brief" : "Generate";
  return (
    <div className="mode-switch" role="radiogroup" aria-label="View" data-canvas={canvas}>
      <span className="mode-pill" style={{ transform: `translateX(${canvas ? 34 : 0}px)` }} />
      <button type="button" role="radio" aria-checked={!canvas} aria-label={keyLabel(first + " · ⌘E")} title={first + " · ⌘E"} onClick={() => useUi.getState().setCanvas(false)}>
        {first === "Brief" ? <Film size={13} /> : <Sparkles size={13} />}
      </button>
      <button ref={inbox.setNodeRef} type="button" role="radio" aria-checked={canvas} aria-label={keyLabel("Canvas · ⌘E")} data-over={inbox.isOver || undefined} title="Canvas · ⌘E" onClick={() => useUi.getState().setCanvas(true)}>
        <LayoutGrid size={13} />
        {tint && <Heart size={8} className="liked-tint" aria-hidden="true" />}
      </button>
    </div>
  );
}
