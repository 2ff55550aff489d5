import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useDroppable } from "@dnd-kit/core";
import { Bot, ChevronDown, GitBranch, PanelRightClose, Plus, RotateCcw } from "lucide-react";
import { ops } from "../commands";
import { cache, useEvents, useQuery, type AppEvent } from "../cache";
import { useAccess } from "../film/state";
import { Popover, sayFailure } from "../shell/hud";
import { APP, find } from "../shortcuts";
import { takenByDialog } from "../shell/guards";
import { getView, setView as remember } from "../view";
import { uiMode, useUi } from "../ui";
import { Card, CopyButton, ReadyRun } from "./Cards";
import { Composer, focusComposer } from "./Composer";
import { IDLE, Stream, seed, step, type Live, type Turn } from "./live";
import { Blocks } from "./blocks";
import { loadMarkdown, useMarkdown } from "./render";
import { bodyKind, bodyText, chatName, chatsKey, gauge, messagesKey, workedFor, type Chat, type Message, type RunRow } from "./texts";
import "./assistant.css";

export const PANEL = { width: 360, min: 300, max: 600 };
const WIDTH_KEY = "quorvella.pane.assistant";
const clampWidth = (w: number) => Math.max(PANEL.min, Math.min(PANEL.max, Math.round(w)));
// A width per mode, as the sidebar keeps it; the mode-less key is the one older layouts wrote.
const widthKey = (mode: string) => `${WIDTH_KEY}.${mode}`;
const widthOf = (mode: string) => clampWidth(getView(widthKey(mode), getView(WIDTH_KEY, PANEL.width)));

const workKey = (film: string, chat: string) => ["work", film, chat] as const;

/** The assistant: the film's chats, the open chat's messages and live turn, and the composer. */
export function AssistantPanel({ film }: { film: string }) {
  const mode = useUi(uiMode);
  const [width, setWidth] = useState(() => widthOf(mode));
  useEffect(() => setWidth(widthOf(mode)), [mode]);
  // Pictures dragged from the page land here to be attached.
  const { setNodeRef: dropRef } = useDroppable({ id: "drop:chat", data: { type: "chat" } });
  const access = useAccess(film).data;
  const viewer = access?.role === "viewer";
  const development = !!access?.development && !viewer;
  const chats = useQuery<Chat[]>(chatsKey(film), () => ops.listChats(film));
  const chatId = useUi((s) => s.chatId);
  const list = chats.data ?? [];
  const [usage, setUsage] = useState<{ used: number; max: number } | null>(null);

  const ids = list.map((c) => c.id).join();
  useEffect(() => {
    if (chats.data) useUi.getState().syncChat(film, chats.data.map((c) => c.id));
  }, [film, ids]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => setUsage(null), [chatId]);
  // The renderer loads beside the chats, so the first chat's messages wait for neither in turn.
  useEffect(() => void loadMarkdown().catch(() => {}), []);

  const chat = list.find((c) => c.id === chatId) ?? null;
  const creating = useRef(false);
  const newChat = async (kind: "chat" | "development") => {
    if (viewer || (kind === "development" && !development)) return;
    if (creating.current) return;
    creating.current = true;
    try {
      const open = chat;
      // Whether the open chat is empty is known once its messages are read: until then, asked.
      const shown = open ? (cache.peek<Message[]>(messagesKey(film, open.id)) ?? (await ops.messages(open.id).catch(() => undefined))) : undefined;
      if (open && open.kind === kind && open.branched_from === null && (shown?.length ?? 1) === 0) return focusComposer(open.id);
      const untitled = list.find((c) => c.kind === kind && !c.title && c.branched_from === null && c.id !== open?.id);
      if (untitled) {
        useUi.getState().openChat(untitled.id);
        return focusComposer(untitled.id);
      }
      const made: Chat = await ops.createChat(film, kind);
      cache.set<Chat[]>(chatsKey(film), (old) => [made, ...(old ?? []).filter((c) => c.id !== made.id)]);
      cache.set<Message[]>(messagesKey(film, made.id), []);
      useUi.getState().openChat(made.id);
      focusComposer(made.id);
    } catch (failure) {
      sayFailure(failure);
    } finally {
      creating.current = false;
    }
  };
  const keys = useRef(newChat);
  keys.current = newChat;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const id = find(APP, e)?.id;
      if ((id !== "new-chat" && id !== "new-dev-chat") || takenByDialog(e)) return;
      e.preventDefault();
      if (!e.repeat) void keys.current(id === "new-chat" ? "chat" : "development");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div className="assistant" ref={dropRef} style={{ width }} data-assistant data-drop="chat">
      <Resizer width={width} setWidth={setWidth} keep={(w) => remember(widthKey(mode), w)} />
      <header className="assistant-head">
        <ChatMenu film={film} chats={list} chat={chat} viewer={viewer} development={development} onNew={(k) => void newChat(k)} />
        <span className="assistant-gap" />
        {usage && (
          <span className="gauge" title={gauge(usage.used, usage.max)} aria-label={gauge(usage.used, usage.max)} data-gauge>
            <span style={{ width: Math.min(100, (usage.used / Math.max(1, usage.max)) * 100) + "%" }} />
          </span>
        )}
        {!viewer && (
          <button type="button" className="quiet icon" title="New chat (⌘N)" aria-label="New chat" onClick={() => void newChat("chat")}>
            <Plus size={15} aria-hidden="true" />
          </button>
        )}
        <button type="button" className="quiet icon" title="Hide assistant (⌘J)" aria-label="Hide assistant" onClick={() => useUi.getState().toggleChat(false)}>
          <PanelRightClose size={15} aria-hidden="true" />
        </button>
      </header>
      {chat ? (
        <ChatView key={chat.id} film={film} chat={chat} chats={list} viewer={viewer} onUsage={setUsage} />
      ) : (
        <p className="assistant-empty">{!chats.data || list.length > 0 ? "" : viewer ? "You can view this film." : "No chats yet"}</p>
      )}
    </div>
  );
}

function Resizer({ width, setWidth, keep }: { width: number; setWidth: (w: number) => void; keep: (w: number) => void }) {
  const onDown = (e: React.PointerEvent<HTMLDivElement>) => {
    const start = e.clientX;
    let now = width;
    const move = (m: PointerEvent) => setWidth((now = clampWidth(width - (m.clientX - start))));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      keep(now);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const onKey = (e: React.KeyboardEvent) => {
    const by = e.key === "ArrowLeft" ? 20 : e.key === "ArrowRight" ? -20 : 0;
    if (!by) return;
    e.preventDefault();
    const w = clampWidth(width + by);
    setWidth(w);
    keep(w);
  };
  const reset = () => (setWidth(PANEL.width), keep(PANEL.width));
  return (
    <div
      className="assistant-resizer"
      role="separator"
      tabIndex={0}
      aria-label="Resize assistant"
      aria-orientation="vertical"
      aria-valuemin={PANEL.min}
      aria-valuemax={PANEL.max}
      aria-valuenow={width}
      title="Resize assistant"
      onPointerDown={onDown}
      onDoubleClick={reset}
      onKeyDown={onKey}
    />
  );
}

// ---- the chat menu

function ChatMenu(props: { film: string; chats: Chat[]; chat: Chat | null; viewer: boolean; development: boolean; onNew: (kind: "chat" | "development") => void }) {
  const { film, chats, chat, viewer, development, onNew } = props;
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  // Escape keeps the old name: the blur that follows renames nothing.
  const kept = useRef(false);
  const shown = chats.filter((c) => !q.trim() || chatName(c, chats).toLowerCase().includes(q.trim().toLowerCase()));
  const dev = shown.filter((c) => c.kind === "development");
  const plain = shown.filter((c) => c.kind !== "development");
  const choose = (c: Chat) => {
    useUi.getState().openChat(c.id);
    setOpen(false);
  };
  const rename = async (c: Chat, title: string) => {
    setRenaming(null);
    if (title.trim() === c.title) return;
    try {
      const done: Chat = await ops.renameChat(film, c.id, title);
      cache.set<Chat[]>(chatsKey(film), (old) => (old ?? []).map((x) => (x.id === done.id ? done : x)));
    } catch (failure) {
      sayFailure(failure);
    }
  };
  const row = (c: Chat) =>
    renaming === c.id ? (
      <input
        key={c.id}
        className="chat-rename"
        aria-label="Chat name"
        defaultValue={c.title}
        autoFocus
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          if (e.key === "Escape") (e.preventDefault(), e.stopPropagation(), (kept.current = true), setRenaming(null));
        }}
        onBlur={(e) => (kept.current ? (kept.current = false) : void rename(c, e.currentTarget.value))}
      />
    ) : (
      <div key={c.id} className="chat-row" aria-current={c.id === chat?.id ? "true" : undefined}>
        <button type="button" className="quiet chat-choice" onClick={() => choose(c)} data-chat={c.id}>
          {chatName(c, chats)}
        </button>
        {!viewer && (
          <button type="button" className="quiet small" onClick={() => setRenaming(c.id)}>
            Rename
          </button>
        )}
      </div>
    );
  return (
    <Popover
      label="Chats"
      open={open}
      onOpenChange={(o) => (setOpen(o), o || (setQ(""), setRenaming(null)))}
      align="start"
      className="popover chat-menu"
      trigger={
        <button type="button" className="quiet chat-title" aria-label="Chats" title="Chats" data-chat-title>
          <Bot size={14} aria-hidden="true" />
          <span>{chat ? chatName(chat, chats) : "Chats"}</span>
          <ChevronDown size={13} aria-hidden="true" />
        </button>
      }
    >
      <input className="chat-search" placeholder="Search chats" aria-label="Search chats" value={q} onChange={(e) => setQ(e.target.value)} autoFocus />
      {!viewer && (
        <button type="button" className="quiet chat-new" onClick={() => (setOpen(false), onNew("chat"))}>
          New chat <kbd>⌘N</kbd>
        </button>
      )}
      {development && (
        <button type="button" className="quiet chat-new" onClick={() => (setOpen(false), onNew("development"))}>
          New development chat <kbd>⇧⌘N</kbd>
        </button>
      )}
      {dev.length > 0 && <h3 className="chat-section">DEVELOPMENT</h3>}
      {dev.map(row)}
      {plain.length > 0 && <h3 className="chat-section">CHATS</h3>}
      {plain.map(row)}
      {shown.length === 0 && <p className="chat-none">No chat matches</p>}
    </Popover>
  );
}

// ---- one chat

type Row =
  | { kind: "message"; key: string; message: Message; answered: string | null }
  | { kind: "turn"; key: string; turn: Turn }
  | { kind: "run"; key: string; run: RunRow };

/** Where each run the user confirmed from the panel is shown: after the message it followed. */
const confirmedAfter = new Map<string, string | null>();

function ChatView(props: { film: string; chat: Chat; chats: Chat[]; viewer: boolean; onUsage: (u: { used: number; max: number }) => void }) {
  const { film, chat, chats, viewer, onUsage } = props;
  const messages = useQuery<Message[]>(messagesKey(film, chat.id), () => ops.messages(chat.id));
  const work = useQuery<Turn[]>(workKey(film, chat.id), () => ops.chatWork(chat.id));
  const runs = useQuery<RunRow[]>(["runs", film], () => ops.listRuns(film)).data;
  const [live, setLive] = useState<Live>(IDLE);
  const [ended, setEnded] = useState<Turn[]>([]);
  const stream = useMemo(() => new Stream(), []);
  const liveRef = useRef(live);
  liveRef.current = live;
  const list = messages.data ?? [];
  const last = list.length ? list[list.length - 1]!.id : null;
  const lastRef = useRef(last);
  lastRef.current = last;

  // Whether this chat is busy, and its open turn's steps, on opening and after a resync.
  const resync = () => {
    void Promise.all([ops.assistantBusy() as Promise<string[]>, ops.chatWork(chat.id) as Promise<Turn[]>]).then(
      ([busy, turns]) => {
        cache.set(workKey(film, chat.id), turns);
        const on = busy.includes(chat.id);
        setLive((now) => (on ? { ...seed(true, turns, Date.now()), writing: now.writing } : now.busy && now.steps.length === 0 ? IDLE : now));
      },
      () => {},
    );
  };
  useEffect(resync, [chat.id]); // eslint-disable-line react-hooks/exhaustive-deps

  useEvents((e: AppEvent) => {
    if (e.chat_id !== chat.id) return;
    if (e.type === "assistant_delta") stream.push(String(e.text ?? ""));
    if (e.type === "message_added") stream.clear();
    if (e.type === "context_usage") onUsage({ used: Number(e.used) || 0, max: Number(e.max) || 0 });
    if (e.type === "turn_ended") {
      stream.clear();
      cache.reload(workKey(film, chat.id));
    }
    if (["assistant_state", "assistant_activity", "assistant_step", "assistant_delta", "turn_ended"].includes(e.type)) {
      setLive((now) => step(now, e, Date.now(), lastRef.current, (t) => setEnded((old) => [...old.filter((x) => x.id !== t.id), t])));
    }
  }, resync);

  // Turns: the recorded ones, and those ended here that the record doesn't hold yet.
  const turns = useMemo(() => {
    const known = (work.data ?? []).filter((t) => !(t.open && live.busy && t.id === live.turnId));
    const ids = new Set(known.map((t) => t.id));
    return [...known, ...ended.filter((t) => !ids.has(t.id))];
  }, [work.data, ended, live.busy, live.turnId]);

  const assistantRuns = useMemo(() => (runs ?? []).filter((r) => r.origin === "assistant"), [runs]);
  // The rows show once the Markdown renderer is in, as they do once the messages are.
  const markdown = useMarkdown();
  const rows = useMemo(() => {
    const out: Row[] = [];
    if (!markdown) return out;
    const after = (id: string | null) => {
      for (const t of turns) if (t.after === id) out.push({ kind: "turn", key: "t" + t.id, turn: t });
      for (const r of assistantRuns) if (confirmedAfter.has(r.id) && confirmedAfter.get(r.id) === id) out.push({ kind: "run", key: "r" + r.id, run: r });
    };
    after(null);
    list.forEach((m, i) => {
      const next = list.slice(i + 1).find((x) => x.role === "user");
      const answered = bodyKind(m.body) === "options" && next ? bodyText(next.body).replace(/^Selected: /, "") : null;
      out.push({ kind: "message", key: "m" + m.id, message: m, answered });
      after(m.id);
    });
    return out;
  }, [list, turns, assistantRuns, markdown]);

  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 72,
    overscan: 6,
    getItemKey: (i) => rows[i]!.key,
  });
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const virtualRef = useRef(virtual);
  virtualRef.current = virtual;
  // The live turn sits after the virtual rows, so the end is the last row and then the bottom.
  const bottom = useCallback(() => {
    const n = rowsRef.current.length;
    if (n) virtualRef.current.scrollToIndex(n - 1, { align: "end" });
    requestAnimationFrame(() => {
      const el = scroller.current;
      if (el && near.current) el.scrollTop = el.scrollHeight;
    });
  }, []);
  const toEnd = useCallback(() => requestAnimationFrame(() => ((near.current = true), bottom())), [bottom]);
  // New messages scroll to the end when the reader is there.
  const near = useRef(true);
  const onScroll = () => {
    const el = scroller.current;
    if (el) near.current = el.scrollHeight - el.scrollTop - el.clientHeight < 120;
  };
  useLayoutEffect(() => {
    if (near.current) bottom();
  }, [rows.length]); // eslint-disable-line react-hooks/exhaustive-deps

  const pending = assistantRuns.filter((r) => r.status === "awaiting_confirm" || seenReady.has(r.id));
  for (const r of pending) if (r.status === "awaiting_confirm") seenReady.add(r.id);

  return (
    <>
      <div className="assistant-scroll" ref={scroller} onScroll={onScroll} data-messages>
        <div className="assistant-rows" style={{ height: virtual.getTotalSize() }}>
          {virtual.getVirtualItems().map((v) => {
            const row = rows[v.index]!;
            return (
              <div key={v.key} data-index={v.index} ref={virtual.measureElement} className="assistant-row" style={{ transform: `translateY(${v.start}px)` }}>
                {row.kind === "message" && <MessageView film={film} chat={chat} chats={chats} message={row.message} answered={row.answered} viewer={viewer} busy={live.busy} onSend={toEnd} />}
                {row.kind === "turn" && <FinishedTurn turn={row.turn} />}
                {row.kind === "run" && <ReadyRun film={film} run={row.run} viewer={viewer} />}
              </div>
            );
          })}
        </div>
        {/* Outside the virtual rows: the streamed text grows each frame without re-measuring the list. */}
        <div className="assistant-tail">
          {(live.busy || live.steps.length > 0) && <LiveTurn live={live} stream={stream} />}
          {!live.busy && <StreamText stream={stream} />}
          {pending
            .filter((r) => !confirmedAfter.has(r.id))
            .map((r) => (
              <ReadyRun key={r.id} film={film} run={r} viewer={viewer} onConfirm={() => confirmedAfter.set(r.id, lastRef.current)} />
            ))}
        </div>
      </div>
      <Composer film={film} chat={chat} viewer={viewer} busy={live.busy} onBusy={(b) => setLive((now) => (b ? { ...now, busy: true, started: now.started ?? Date.now(), after: now.after ?? lastRef.current } : now.steps.length ? { ...now, busy: false } : IDLE))} onSent={toEnd} />
    </>
  );
}

/** Runs seen waiting in this window: once they stop waiting they say what became of them. */
const seenReady = new Set<string>();

function LiveTurn({ live, stream }: { live: Live; stream: Stream }) {
  return (
    <div className="live-turn" data-live-turn aria-busy={live.busy}>
      {live.busy && (
        <p className="indicator" data-indicator>
          <span className="dots" aria-hidden="true" />
          {live.writing ? "Writing" : "Thinking"}
        </p>
      )}
      {live.activity && <p className="activity" data-activity>{live.activity}</p>}
      {live.steps.length > 0 && <Steps steps={live.steps} />}
      <StreamText stream={stream} />
    </div>
  );
}

/** The streamed text: one render per animation frame, however many deltas came in it. */
function StreamText({ stream }: { stream: Stream }) {
  const text = useSyncExternalStore(stream.subscribe, stream.text);
  const el = useRef<HTMLDivElement>(null);
  const renders = useRef(0);
  const split = useRef(new Blocks());
  useLayoutEffect(() => {
    renders.current += 1;
    el.current?.setAttribute("data-renders", String(renders.current));
  }, [text]);
  const [blocks, open] = split.current.of(text);
  const markdown = useMarkdown();
  if (!text || !markdown) return <div ref={el} hidden data-streamed="" />;
  // Finished blocks are parsed and put in the page once each; only the open block changes per frame.
  return (
    <div ref={el} className="assistant-text streamed" data-streamed={text.length} onClick={noNavigation} onAuxClick={noNavigation}>
      {Array.from({ length: Math.ceil(blocks.length / CHUNK) }, (_, c) => (
        <Chunk key={c} blocks={blocks} from={c * CHUNK} to={Math.min(blocks.length, (c + 1) * CHUNK)} />
      ))}
      <div dangerouslySetInnerHTML={{ __html: markdown(open, false) }} />
    </div>
  );
}

// Finished blocks in groups, so a frame compares a few groups rather than every block. The
// blocks before `to` never change while the text grows.
const CHUNK = 32;
const Chunk = memo(
  function Chunk({ blocks, from, to }: { blocks: readonly string[]; from: number; to: number }) {
    return (
      <div className="streamed-chunk">
        {blocks.slice(from, to).map((b, i) => (
          <Block key={i} text={b} />
        ))}
      </div>
    );
  },
  (a, b) => a.from === b.from && a.to === b.to && a.blocks[a.from] === b.blocks[b.from],
);

const Block = memo(function Block({ text }: { text: string }) {
  const markdown = useMarkdown();
  if (!markdown) return null;
  return <div dangerouslySetInnerHTML={{ __html: markdown(text, false) }} />;
});

function Steps({ steps }: { steps: readonly { id: string; title: string; detail: string | null; state: string }[] }) {
  return (
    <ol className="steps">
      {steps.map((s) => (
        <li key={s.id} data-step-state={s.state}>
          <span className="step-mark" aria-hidden="true" />
          <span className="step-title">{s.title}</span>
          {s.detail && <span className="step-detail">{s.detail}</span>}
          <span className="step-state">{s.state}</span>
        </li>
      ))}
    </ol>
  );
}

const FinishedTurn = memo(function FinishedTurn({ turn }: { turn: Turn }) {
  return (
    <details className="finished-turn" data-turn={turn.id}>
      <summary>{workedFor(turn.seconds)}</summary>
      <Steps steps={turn.steps} />
    </details>
  );
});

/** Links in the assistant's text never move the window. */
export function noNavigation(e: React.MouseEvent): void {
  if ((e.target as HTMLElement).closest("a")) e.preventDefault();
}

// ---- one message

const MessageView = memo(function MessageView(props: { film: string; chat: Chat; chats: Chat[]; message: Message; answered: string | null; viewer: boolean; busy: boolean; onSend: () => void }) {
  const { film, chat, chats, message: m, answered, viewer, busy, onSend } = props;
  const kind = bodyKind(m.body);
  const markdown = useMarkdown();
  if (m.role === "card") return <Card film={film} chat={chat} chats={chats} message={m} answered={answered} viewer={viewer} busy={busy} onSend={onSend} />;
  if (m.role === "notice") {
    if (kind === "branched") return <p className="notice" data-notice="branched">{"Branched from " + (String((m.body as { from_title?: string }).from_title ?? "") || "a chat")}</p>;
    if (kind === "turn_error") {
      const text = (m.body as { message?: string }).message;
      return (
        <div className="notice error" data-notice="turn_error">
          <span>{text || "The assistant stopped."}</span>
          {!viewer && (
            <button type="button" className="small" disabled={busy} onClick={() => void ops.retryTurn(chat.id).catch(sayFailure)}>
              <RotateCcw size={12} aria-hidden="true" /> Retry
            </button>
          )}
        </div>
      );
    }
    return <p className="notice">{bodyText(m.body)}</p>;
  }
  const text = bodyText(m.body);
  return (
    <div className={"message " + m.role} data-role={m.role} data-message={m.id}>
      {m.role === "assistant" ? (
        <div className="assistant-text" dangerouslySetInnerHTML={{ __html: markdown?.(text) ?? "" }} onClick={noNavigation} onAuxClick={noNavigation} />
      ) : (
        <p className="user-text">{text}</p>
      )}
      <div className="message-actions">
        <CopyButton text={text} />
        {!viewer && <BranchButton film={film} chat={chat} message={m} />}
      </div>
    </div>
  );
});


function BranchButton({ film, chat, message }: { film: string; chat: Chat; message: Message }) {
  const branch = async () => {
    try {
      const made: Chat = await ops.branchChat(film, chat.id, message.id);
      cache.set<Chat[]>(chatsKey(film), (old) => [made, ...(old ?? []).filter((c) => c.id !== made.id)]);
      useUi.getState().openChat(made.id);
    } catch (failure) {
      sayFailure(failure);
    }
  };
  return (
    <button type="button" className="quiet small" title="A new chat from this point" aria-label="Branch from here" onClick={() => void branch()}>
      <GitBranch size={12} aria-hidden="true" /> Branch
    </button>
  );
}
