import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type MouseEvent as ReactMouseEvent, type RefObject } from "react";
import { useDraggable, useDroppable, type DraggableAttributes, type DraggableSyntheticListeners } from "@dnd-kit/core";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, Film, Images, PanelLeftClose, Plus, Search, Video } from "lucide-react";
import { ops } from "../commands";
import { cache, useQuery, useSettingsCount } from "../cache";
import { AccountButton, SaveLine } from "../account";
import { TrashDialog, type TrashRow } from "../home/Trash";
import { SizedPicture } from "../media";
import { Bell } from "../people";
import { openMenu, sayFailure, type MenuItem } from "../shell/hud";
import { keyLabel } from "../shortcuts/keys";
import { activeScene, FILM_TAB, uiMode, useUi } from "../ui";
import { getView, setView } from "../view";
import { landing, shaking, type Dragged, type Target } from "./dnd";
import { keepTree, sidebarRows, treeOf, type Adding, type Row, type Section, type Tree } from "./rows";
import { deleteFolder, exportFilm, mayAssign, mayEdit, newAsset, newKind, newScene, rename, type Access, type Person } from "./state";
import { assetWord, BUILT_IN_KINDS, isKind, isScene, keyHint, kindBadge, splitCodeTitle, type Folder } from "./texts";

export const ROW_HEIGHT = 28;
export const SIDEBAR = { width: 224, min: 188, max: 380 };

interface Props {
  film: string;
  name: string;
  folders: Folder[];
  access: Access | undefined;
  videos: Record<string, number>;
  /** Scenes with a video being made. */
  making: ReadonlySet<string | null>;
  films: { id: string; name: string }[];
  onGoTo: () => void;
}

export function Sidebar({ film, name, folders, access, videos, making, films, onGoTo }: Props) {
  const active = useUi(activeScene);
  const [tree, setTree] = useState<Tree>(() => treeOf(film, folders));
  const [adding, setAdding] = useState<Adding>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [trash, setTrash] = useState(false);
  const mode = useUi(uiMode);
  const [width, setWidth] = useState(() => widthOf(mode));
  useEffect(() => setWidth(widthOf(mode)), [mode]);
  const keepWidth = (w: number) => setView(`quorvella.pane.sidebar.${mode}`, w);
  const edit = mayEdit(access);
  const rows = useMemo(() => sidebarRows(folders, tree, active, adding), [folders, tree, active, adding]);

  useEffect(() => setTree(treeOf(film, folders)), [film, folders.length]); // eslint-disable-line react-hooks/exhaustive-deps
  const changeTree = (change: (t: Tree) => Tree) =>
    setTree((t) => {
      const next = change(t);
      keepTree(film, t, next);
      return next;
    });
  const toggleSection = (s: Section) => changeTree((t) => ({ ...t, closed: t.closed.includes(s) ? t.closed.filter((x) => x !== s) : [...t.closed, s] }));
  const toggleOpen = (f: Folder, open: boolean) => changeTree((t) => ({ ...t, open: { ...t.open, [f.id]: !open } }));

  const nameMenu = (e: ReactMouseEvent<HTMLButtonElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const others = films.filter((f) => f.id !== film);
    const covers = cache.peek<{ id: string; cover: string[] }[]>(["project_cards"]) ?? [];
    const items: MenuItem[] = [
      ...others.map((f) => ({ label: f.name, mark: <FilmCoverOf path={covers.find((c) => c.id === f.id)?.cover[0]} />, run: () => useUi.getState().open(f.id) })),
      ...(others.length ? (["separator"] as const) : []),
      { label: "Trash", run: () => setTrash(true) },
      { label: "Export project…", run: () => void exportFilm(film, name) },
    ];
    openMenu(name, items, r.left, r.bottom + 4, false, r);
  };

  const people = useQuery<Person[]>(["film_people", film], () => ops.filmPeople(film));
  const rowMenu = (f: Folder, x: number, y: number) => {
    const items: MenuItem[] = [{ label: "Open", run: () => useUi.getState().openScene(f.id, true) }];
    if (edit && isKind(f)) items.push({ label: "New " + assetWord(f), run: () => setAdding({ kind: f.id }) });
    if (edit && notBuiltIn(f)) items.push({ label: "Rename", run: () => setRenaming(f.id) });
    if (mayAssign(access) && isScene(f)) items.push({ label: "Assign", run: () => assignMenu(f, x, y) });
    if (edit && notBuiltIn(f)) items.push("separator", { label: "Delete", danger: true, run: () => void deleteFolder(film, f, videos[f.id] ?? 0) });
    openMenu(f.code, items, x, y);
  };
  const assignMenu = (f: Folder, x: number, y: number) => {
    const assign = (userId: string | null, who: string | null) => void ops.assignScene(film, f.id, userId, who).catch(sayFailure);
    const items: MenuItem[] = [
      ...(people.data ?? []).map((p) => {
        // A person the service knows no name of goes by their address.
        const who = p.name?.trim() || p.email;
        const id = p.user_id ?? p.email;
        return { label: who, checked: f.assignee ? f.assignee.user_id === id : false, run: () => assign(id, who) };
      }),
      { label: "Nobody", checked: !f.assignee, run: () => assign(null, null) },
    ];
    openMenu("Assign", items, x, y);
  };

  // A settings change (a key added) makes a fresh key rather than a reload.
  const settings = useSettingsCount();
  const models = useQuery<{ hasKey: boolean; provider: string }>(["assistant_models", settings], () => ops.assistantModels(null));
  const goHome = () => {
    void ops.homeOfFilm(film).catch(() => {});
    useUi.getState().open(null);
  };

  const ctx: RowContext = {
    film, folders, active, edit, renaming, setRenaming, rowMenu, toggleOpen, videos, making,
    toggleSection,
    add: (s) => setAdding(s),
    added: () => setAdding(null),
  };
  return (
    <nav className="sidebar" aria-label="Film" style={{ width }} data-sidebar>
      <div className="sidebar-title">
        <button type="button" className="icon quiet" aria-label="Hide left panel" title="Hide left panel (⌘\)" onClick={() => useUi.getState().toggleSidebar()}>
          <PanelLeftClose size={14} />
        </button>
        <span className="bell-slot" data-slot="bell">
          <Bell />
        </span>
      </div>
      <button type="button" className="film-name" aria-haspopup="menu" onClick={nameMenu}>
        <FilmCover film={film} />
        <span className="film-name-text">{name}</span>
        <ChevronDown size={12} aria-hidden="true" />
      </button>
      <button type="button" className="go-to" onClick={onGoTo}>
        <Search size={13} aria-hidden="true" />
        <span>Go to…</span>
        <kbd>{keyLabel("⌘K")}</kbd>
      </button>
      <RowList rows={rows} ctx={ctx} />
      <div className="sidebar-foot">
        {models.data && !models.data.hasKey && (
          <button type="button" className="key-hint quiet" onClick={() => useUi.getState().setPanel("setup")}>
            {keyHint(models.data.provider)}
          </button>
        )}
        <SaveLine />
        <div className="sidebar-foot-row">
          <button type="button" className="quiet all-projects" onClick={goHome}>
            {" All projects"}
          </button>
          <AccountButton placement="panel" />
        </div>
      </div>
      <Resizer width={width} setWidth={setWidth} keep={keepWidth} />
      {trash && (
        <TrashDialog
          load={() => ops.trashList(film) as Promise<TrashRow[]>}
          restore={(r) => (edit ? ops.trashRestore(film, r.kind, r.id) : Promise.reject("You can view this film"))}
          onClose={() => setTrash(false)}
        />
      )}
    </nav>
  );
}

const rowHeight = () => ROW_HEIGHT;

/** The rows in view, and a few beyond: scrolling renders this list alone. */
function RowList({ rows, ctx }: { rows: Row[]; ctx: RowContext }) {
  const scroller = useRef<HTMLDivElement>(null);
  // Stable options: a new key function would make the virtualiser lay out every row again per scroll.
  const getItemKey = useCallback((i: number) => rows[i]!.key, [rows]);
  const list = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: rowHeight, overscan: 8, getItemKey });
  const items = list.getVirtualItems();
  // Each row's element is made once for the rows and context in hand: a scroll then hands React
  // the very elements it has, which it passes over without comparing their props, and makes none
  // for the garbage collector to take back.
  const made = useMemo(() => new WeakMap<Row, JSX.Element>(), [rows, ctx]);
  const slot = (row: Row) => {
    let el = made.get(row);
    // A folder's row is as tall as a slot itself; the others are held to one.
    if (!el) made.set(row, (el = isFolderRow(row) ? <RowView key={row.key} row={row} ctx={ctx} /> : <div key={row.key} style={SLOT}><RowView row={row} ctx={ctx} /></div>));
    return el;
  };
  // The rows follow one another in one block placed at the first: a row placed on its own would
  // be a layer of its own to paint and lay out as it comes into view.
  return (
    <div className="sidebar-rows" ref={scroller} role="tree" aria-label="Scenes">
      <div style={{ height: list.getTotalSize(), position: "relative" }}>
        <div style={{ position: "absolute", left: 0, right: 0, top: items[0]?.start ?? 0 }}>
          {items.map((v) => slot(rows[v.index]!))}
        </div>
      </div>
    </div>
  );
}

const SLOT: CSSProperties = { height: ROW_HEIGHT };
const isFolderRow = (row: Row): row is FolderRowOf => row.type !== "head" && row.type !== "new" && row.type !== "new-asset" && row.type !== "film";

const notBuiltIn = (f: Folder) => !BUILT_IN_KINDS.includes(f.kind);

/** What every row of the sidebar needs of it. */
export interface RowContext {
  film: string;
  folders: Folder[];
  active: string | null;
  edit: boolean;
  renaming: string | null;
  setRenaming: (id: string | null) => void;
  rowMenu: (f: Folder, x: number, y: number) => void;
  toggleOpen: (f: Folder, open: boolean) => void;
  videos: Record<string, number>;
  making: ReadonlySet<string | null>;
  toggleSection: (s: Section) => void;
  add: (s: "pre" | "production") => void;
  added: () => void;
}

/** One row of the sidebar, whatever its kind; a scroll renders only the rows coming into view. */
export const RowView = memo(function RowView({ row, ctx }: { row: Row; ctx: RowContext }) {
  if (row.type === "head") return <SectionHead row={row} edit={ctx.edit} onToggle={() => ctx.toggleSection(row.section)} onAdd={() => ctx.add(row.section === "pre" ? "pre" : "production")} />;
  if (row.type === "new") return <NewField film={ctx.film} section={row.section} onDone={ctx.added} />;
  if (row.type === "new-asset") return <NewAssetField film={ctx.film} kind={row.folder} onDone={ctx.added} />;
  if (row.type === "film") return <FilmRow active={ctx.active === FILM_TAB} />;
  // Kinds and assets neither drag nor take drops: they stay out of the drag context.
  if (row.type === "kind" || row.type === "asset") return <FolderRowView row={row} ctx={ctx} {...STILL} />;
  return <FolderRow row={row} ctx={ctx} />;
});

function FilmCover({ film }: { film: string }) {
  const cards = useQuery<{ id: string; cover: string[] }[]>(["project_cards"], () => ops.projectCards());
  return <FilmCoverOf path={cards.data?.find((c) => c.id === film)?.cover[0]} />;
}

function FilmCoverOf({ path }: { path: string | undefined }) {
  return <span className="film-cover">{path ? <SizedPicture path={path} size={64} className="film-cover-picture" /> : <Film size={12} aria-hidden="true" />}</span>;
}

const clampWidth = (w: number) => Math.max(SIDEBAR.min, Math.min(SIDEBAR.max, w));
const widthOf = (mode: string) => clampWidth(getView(`quorvella.pane.sidebar.${mode}`, getView("quorvella.pane.sidebar", SIDEBAR.width)));

function Resizer({ width, setWidth, keep }: { width: number; setWidth: (w: number) => void; keep: (w: number) => void }) {
  const onDown = (e: React.PointerEvent<HTMLDivElement>) => {
    const start = e.clientX;
    let now = width;
    const move = (m: PointerEvent) => setWidth((now = clampWidth(width + m.clientX - start)));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      keep(now);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const reset = () => (setWidth(SIDEBAR.width), keep(SIDEBAR.width));
  return <div className="resizer" role="separator" aria-orientation="vertical" title="Drag to resize · double-click to reset" onPointerDown={onDown} onDoubleClick={reset} />;
}

function SectionHead({ row, edit, onToggle, onAdd }: { row: Extract<Row, { type: "head" }>; edit: boolean; onToggle: () => void; onAdd: () => void }) {
  const tip = (row.open ? "Collapse " : "Expand ") + row.name.toLowerCase();
  return (
    <div className="section-head">
      <button type="button" className="quiet section-toggle" title={tip} aria-expanded={row.open} onClick={onToggle}>
        <span>{row.name.toUpperCase()}</span>
        {row.open ? <ChevronDown size={11} aria-hidden="true" /> : <ChevronRight size={11} aria-hidden="true" />}
      </button>
      {edit && row.section === "pre" && (
        <button type="button" className="icon quiet" aria-label="New kind" title="Add a kind (Vehicles, Jerseys…)" onClick={onAdd}>
          <Plus size={12} />
        </button>
      )}
      {edit && row.section === "production" && (
        <button type="button" className="icon quiet" aria-label="New scene" title="New scene" onClick={onAdd}>
          <Plus size={12} />
        </button>
      )}
    </div>
  );
}

function NewField({ film, section, onDone }: { film: string; section: "pre" | "production"; onDone: () => void }) {
  const [text, setText] = useState("");
  useEffect(() => {
    if (section === "production") void ops.nextSceneCode(film).then((code: string) => setText((t) => t || code + " "), () => {});
  }, [film, section]);
  const save = async () => {
    const t = text.trim();
    if (!t) return onDone();
    try {
      if (section === "pre") await newKind(film, t);
      else await newScene(film, splitCodeTitle(t));
      onDone();
    } catch (failure) {
      sayFailure(failure);
    }
  };
  return (
    <InlineField
      value={text}
      onChange={setText}
      placeholder={section === "pre" ? "Vehicles" : "S02 Scene name"}
      label={section === "pre" ? "New kind" : "New scene"}
      onSave={save}
      onCancel={onDone}
    />
  );
}

function NewAssetField({ film, kind, onDone }: { film: string; kind: Folder; onDone: () => void }) {
  const [text, setText] = useState("");
  const save = async () => {
    if (!text.trim()) return onDone();
    try {
      await newAsset(film, kind, text.trim());
      onDone();
    } catch (failure) {
      sayFailure(failure);
    }
  };
  return <InlineField value={text} onChange={setText} placeholder="Name" label={"New " + assetWord(kind)} onSave={() => void save()} onCancel={onDone} />;
}

function InlineField(p: { value: string; onChange: (v: string) => void; placeholder: string; label: string; onSave: () => void; onCancel: () => void }) {
  return (
    <input
      className="row-field"
      autoFocus
      aria-label={p.label}
      value={p.value}
      placeholder={p.placeholder}
      onChange={(e) => p.onChange(e.target.value)}
      onFocus={(e) => e.currentTarget.setSelectionRange(e.currentTarget.value.length, e.currentTarget.value.length)}
      onBlur={p.onCancel}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) {
          e.preventDefault();
          p.onSave();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          p.onCancel();
        }
      }}
    />
  );
}

function FilmRow({ active }: { active: boolean }) {
  return (
    <button type="button" className="row" role="treeitem" aria-selected={active} data-row="film" onClick={() => useUi.getState().openScene(FILM_TAB, true)}>
      <Film size={13} aria-hidden="true" />
      <span className="row-name">Film</span>
    </button>
  );
}

type FolderRowOf = Exclude<Row, { type: "head" | "new" | "new-asset" | "film" }>;

/**
 * A row's part in drags, apart from the row: dnd-kit's context changes whenever a drag starts or
 * ends, and this re-renders then while the row itself stays as it was.
 */
function FolderRow({ row, ctx }: { row: FolderRowOf; ctx: RowContext }) {
  const f = row.folder;
  const key = row.key;
  const draggable: Dragged = { type: "scene", id: f.id, label: f.title ? `${f.code} ${f.title}` : f.code };
  const drag = useDraggable({ id: "drag:" + key, data: draggable, disabled: row.type !== "scene" || !ctx.edit });
  // A scene's row shows where a dragged scene would land, a video's row shakes when it refuses
  // pictures: each watches only its own, a row's type being its own for as long as it lives.
  const mark = (row.type === "video" ? shaking : landing).use();
  const node = useRef<HTMLElement | null>(null);
  const { setNodeRef: dragRef } = drag;
  const nodeRef = useCallback((el: HTMLElement | null) => ((node.current = el), dragRef(el)), [dragRef]);
  const dropId = "drop:" + key;
  const lineAt = row.type === "scene" && mark && typeof mark === "object" && mark.id === f.id ? (mark.below ? "below" : "above") : undefined;
  return (
    <>
      <FolderRowView
        row={row}
        ctx={ctx}
        nodeRef={nodeRef}
        attributes={drag.attributes}
        listeners={drag.listeners}
        over={drag.over?.id === dropId}
        dragging={drag.isDragging}
        shaking={mark === key}
        line={lineAt}
      />
      {drag.active && <DropTarget id={dropId} row={row} node={node} />}
    </>
  );
}

/**
 * A row as a place to drop, there only while something is dragged: each row registered as it
 * scrolled into view would render the whole drag context again on every frame of a scroll.
 */
function DropTarget({ id, row, node }: { id: string; row: FolderRowOf; node: RefObject<HTMLElement | null> }) {
  const f = row.folder;
  const target: Target = row.type === "images" ? { type: "images-row", folder: f } : row.type === "video" ? { type: "video-row", folder: f } : { type: "scene-row", folder: f };
  const { setNodeRef } = useDroppable({ id, data: target });
  // The row's element is in place by now: the row's view comes before this among its children.
  useLayoutEffect(() => setNodeRef(node.current));
  return null;
}

/** What a row is in drags when it takes no part in them. */
const STILL = { nodeRef: () => {}, attributes: undefined, listeners: undefined, over: false, dragging: false, shaking: false, line: undefined };

interface FolderRowProps {
  row: FolderRowOf;
  ctx: RowContext;
  nodeRef: (el: HTMLElement | null) => void;
  attributes: DraggableAttributes | undefined;
  listeners: DraggableSyntheticListeners;
  over: boolean;
  dragging: boolean;
  shaking: boolean;
  line: "above" | "below" | undefined;
}

const FolderRowView = memo(function FolderRowView({ row, ctx, nodeRef, attributes, listeners, over, dragging, shaking, line }: FolderRowProps) {
  const { film, active, edit, renaming, setRenaming, rowMenu, toggleOpen, videos, making } = ctx;
  const f = row.folder;
  const child = row.type === "images" || row.type === "video";
  const open = (e: ReactMouseEvent) => useUi.getState().openScene(f.id, true, row.type === "video" ? "video" : row.type === "images" ? "images" : undefined) ?? e;
  const [draft, setDraft] = useState("");
  const isRenaming = renaming === f.id && !child;
  const startRename = () => {
    if (!edit || !notBuiltIn(f)) return;
    setDraft(isScene(f) && f.title ? `${f.code} ${f.title}` : f.code);
    setRenaming(f.id);
  };
  useEffect(() => {
    if (isRenaming) setDraft(isScene(f) && f.title ? `${f.code} ${f.title}` : f.code);
  }, [isRenaming]); // eslint-disable-line react-hooks/exhaustive-deps

  if (isRenaming) {
    const save = async () => {
      const t = splitCodeTitle(draft);
      if (!t.code) return;
      try {
        await rename(film, f, isScene(f) ? t.code : draft.trim(), t.title);
        setRenaming(null);
      } catch (failure) {
        sayFailure(failure);
      }
    };
    return <InlineField value={draft} onChange={setDraft} placeholder={isScene(f) ? "S01 Scene name" : "Vehicles"} label={"Rename " + f.code} onSave={() => void save()} onCancel={() => setRenaming(null)} />;
  }

  const selected = active === f.id && !child;
  const badge = row.type === "kind" ? kindBadge(f.kind) : null;
  const count = row.type === "asset" ? row.count : row.type === "images" ? f.image_count : row.type === "video" ? (videos[f.id] ?? 0) : null;
  const classes = "row" + (child ? " child" : "") + (row.type === "asset" ? " asset" : "") + (over ? " over" : "") + (shaking ? " shake" : "") + (dragging ? " dragging" : "");
  return (
    <div
      ref={nodeRef}
      {...attributes}
      {...listeners}
      role="treeitem"
      tabIndex={0}
      // Only a scene drags; the others are no less usable for it.
      aria-disabled={undefined}
      aria-roledescription={row.type === "scene" && edit ? "draggable" : undefined}
      aria-selected={selected}
      aria-expanded={row.type === "scene" || row.type === "kind" ? row.open : undefined}
      className={classes}
      data-row={row.type}
      data-id={f.id}
      data-line={line}
      onClick={open}
      onAuxClick={(e) => e.button === 1 && open(e)}
      onDoubleClick={row.type === "scene" || row.type === "kind" || row.type === "asset" ? startRename : undefined}
      onKeyDown={(e) => e.key === "Enter" && useUi.getState().openScene(f.id, true)}
      onContextMenu={(e) => {
        if (child) return;
        e.preventDefault();
        rowMenu(f, e.clientX, e.clientY);
      }}
    >
      {(row.type === "scene" || row.type === "kind") && (
        <span
          className="chevron"
          role="button"
          aria-label={row.open ? "Close " + f.code : "Open " + f.code}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            toggleOpen(f, row.open);
          }}
        >
          {row.open ? OPEN : CLOSED}
        </span>
      )}
      {row.type === "images" && <Images size={12} aria-hidden="true" />}
      {row.type === "video" && <Video size={12} aria-hidden="true" />}
      {badge && <span className="badge">{badge}</span>}
      <span className="row-name">{row.type === "images" ? "Images" : row.type === "video" ? "Video" : row.type === "scene" ? <><span className="code">{f.code}</span> {f.title}</> : f.code}</span>
      {f.assignee && !child && <span className="assignee" title={f.assignee.name}>{f.assignee.name.slice(0, 1)}</span>}
      {row.type === "video" && making.has(f.id) && <span className="making-dot" title="Making" aria-label="Making" />}
      {count !== null && <span className="row-count">{count}</span>}
      {!child && (
        <button
          type="button"
          className="icon quiet row-options"
          aria-label={f.code + " options"}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            const r = e.currentTarget.getBoundingClientRect();
            rowMenu(f, r.left, r.bottom + 2);
          }}
        >
          ⋯
        </button>
      )}
    </div>
  );
});

// The rows' chevrons as plain elements, drawn as the icons draw them: a row is made as it scrolls
// into view, and the icon components' work was a good part of it.
const chevron = (name: string, d: string) => (
  <svg xmlns="http://www.w3.org/2000/svg" width={11} height={11} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" className={"lucide lucide-" + name}>
    <path d={d} />
  </svg>
);
const OPEN = chevron("chevron-down", "m6 9 6 6 6-6");
const CLOSED = chevron("chevron-right", "m9 18 6-6-6-6");
