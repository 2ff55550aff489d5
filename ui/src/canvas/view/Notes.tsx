// Note pins on the canvas, numbered in order; an open note shows its thread with replies,
// done and mentions; a draft is "New note".
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { ops } from "../../commands";
import { dropHeldKeys, holdKeys, offerField, typeInto } from "../../shell/heldKeys";
import { sayFailure } from "../../shell/hud";
import { MentionSuggestions, readMentions, writeMentions, type FilmPerson } from "../../people";
import type { CanvasNode, CanvasNote } from "../store/doc";
import type { CanvasStore } from "../store/store";
import { useCanvas } from "../store";
import * as act from "./actions";
import { PIN, PIN_SMALL, type Box } from "./layout";

const EDGE = 8;
const NOTE_KEYS = ".note-thread";
const FOCUS_TRIES = 10;

/** Keeps a thread inside the window: beside its pin on the left when the right has no room, and
 * moved up as far as its bottom runs past the window's. */
function useKeptInView() {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.removeAttribute("data-side");
    el.style.top = "";
    const r = el.getBoundingClientRect();
    const pin = el.parentElement?.getBoundingClientRect();
    if (r.right > window.innerWidth - EDGE && pin && pin.left - r.width - EDGE >= EDGE) el.setAttribute("data-side", "left");
    const over = r.bottom - (window.innerHeight - EDGE);
    // The thread is drawn at the canvas's zoom undone: a screen pixel is one of its own.
    if (over > 0) el.style.top = -Math.min(over, Math.max(0, r.top - EDGE)) + "px";
  });
  return ref;
}

interface Reply {
  id: string;
  text: string;
  author: string;
  mine: boolean;
  created_at: string;
}

export function NoteLayer(props: {
  film: string;
  store: CanvasStore;
  items: { node: CanvasNode; box: Box }[];
  zoom: number;
  draft: { x: number; y: number; node: CanvasNode | null } | null;
  setDraft: (d: null) => void;
  commitLocal: <T>(f: () => T) => T;
  ctx: act.Ctx;
}) {
  const { store, items, zoom, draft } = props;
  const s = useCanvas(store);
  // Only the items notes sit on are looked up: their own, or the cards of their pictures.
  const hosts = new Set([...Object.values(s.doc.notes).flatMap((n) => [n.node_id, n.image_id]), draft?.node?.id].filter((x): x is string => !!x));
  const near = hosts.size ? items.filter((i) => hosts.has(i.node.id) || (i.node.kind === "card" && !!i.node.image_id && hosts.has(i.node.image_id))) : [];
  const boxes = new Map(near.map((i) => [i.node.id, i.box]));
  const where = (n: CanvasNote) => act.notePlace(near, n);
  const notes = Object.values(s.doc.notes).sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : 1));
  const counter = 1 / zoom;
  const small = zoom < 0.5;
  const size = small ? PIN_SMALL : PIN;
  if (s.notesHidden && !draft) return null;
  return (
    <>
      {!s.notesHidden &&
        notes.map((n, i) => {
          if (n.done_at && !s.showDone) return null;
          const at = where(n);
          if (!at) return null;
          const open = s.openNote === n.id;
          return (
            <div key={n.id} className="note-at" style={{ left: at.x, top: at.y, transform: `scale(${counter})` }}>
              <button
                type="button"
                className="note-pin"
                data-note={n.id}
                data-done={n.done_at ? "yes" : undefined}
                data-open={open || undefined}
                style={{ width: size, height: size }}
                aria-label={"Note " + (i + 1)}
                onPointerDown={(e) => e.stopPropagation()}
                onClick={() => store.patch({ openNote: open ? null : n.id })}
              >
                {i + 1}
              </button>
              {open && <Thread film={props.film} store={store} note={n} ctx={props.ctx} commitLocal={props.commitLocal} />}
            </div>
          );
        })}
      {draft && (
        <div className="note-at" style={{ left: (draft.node ? (boxes.get(draft.node.id)?.x ?? 0) : 0) + draft.x, top: (draft.node ? (boxes.get(draft.node.id)?.y ?? 0) : 0) + draft.y, transform: `scale(${counter})` }}>
          <span className="note-pin" data-draft="yes" style={{ width: size, height: size }}>
            +
          </span>
          <KeptInView label="New note">
            <Composer
              film={props.film}
              label="New note"
              button="Add note"
              onCancel={() => props.setDraft(null)}
              onSend={(text) => {
                props.commitLocal(() => act.addNote(props.ctx, text, draft));
                props.setDraft(null);
              }}
            />
          </KeptInView>
        </div>
      )}
    </>
  );
}

function KeptInView({ label, children }: { label: string; children: React.ReactNode }) {
  const kept = useKeptInView();
  return (
    <div ref={kept} className="note-thread" role="dialog" aria-label={label}>
      {children}
    </div>
  );
}

function Thread({ film, store, note, ctx, commitLocal }: { film: string; store: CanvasStore; note: CanvasNote; ctx: act.Ctx; commitLocal: <T>(f: () => T) => T }) {
  const replies = (note.replies ?? []) as Reply[];
  const viewer = store.state.who.role === "viewer";
  const reload = () => store.load();
  const kept = useKeptInView();
  return (
    <div ref={kept} className="note-thread" role="dialog" aria-label="Note" onPointerDown={(e) => e.stopPropagation()} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), store.patch({ openNote: null }))}>
      <header>
        <span className="note-author">{note.author}</span>
        <label className="note-done">
          <input type="checkbox" checked={!!note.done_at} disabled={viewer && !note.mine} onChange={(e) => commitLocal(() => act.setNoteDone(ctx, note.id, e.target.checked))} />
          Done
        </label>
        <button type="button" aria-label="Close (Esc)" onClick={() => store.patch({ openNote: null })}>
          ×
        </button>
      </header>
      <p className="note-text">{readMentions(note.text)}</p>
      {replies.map((r) => (
        <div key={r.id} className="note-reply" data-reply={r.id}>
          <span className="note-author">{r.author}</span>
          <p>{readMentions(r.text)}</p>
          {r.mine && (
            <button type="button" className="reply-delete" aria-label="Delete reply" onClick={() => void ops.noteReplyDelete(film, r.id).then(reload, sayFailure)}>
              Delete
            </button>
          )}
        </div>
      ))}
      <Composer film={film} label="Reply" button="Reply" onCancel={() => store.patch({ openNote: null })} onSend={(text) => void ops.noteReply(film, note.id, text).then(reload, sayFailure)} />
      {note.mine && (
        <button type="button" className="note-delete" onClick={() => (commitLocal(() => act.removeItems(ctx, ["note:" + note.id])), store.patch({ openNote: null }))}>
          Delete note
        </button>
      )}
    </div>
  );
}

/** A note's text field with the film's people offered after "@"; Enter sends, ⇧Enter breaks the line. */
function Composer({ film, label, button, onSend, onCancel }: { film: string; label: string; button: string; onSend: (text: string) => void; onCancel?: () => void }) {
  const field = useRef<HTMLTextAreaElement>(null);
  const [value, setValue] = useState("");
  const picked = useRef<FilmPerson[]>([]);
  // Focused once its thread is placed, without scrolling the board's view to reach it. Keys typed
  // before the focus is in (a focus that didn't take, tried again for a few frames) are held for
  // it and land in it, in order; they go when the note does.
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    holdKeys(NOTE_KEYS);
    const offer = offerField(el, typeInto(el));
    let frame = 0;
    const focus = (tries: number) => {
      el.focus({ preventScroll: true });
      if (document.activeElement !== el && tries > 0) frame = requestAnimationFrame(() => focus(tries - 1));
    };
    focus(FOCUS_TRIES);
    return () => (cancelAnimationFrame(frame), offer(), dropHeldKeys(NOTE_KEYS));
  }, []);
  const send = () => {
    const text = value.trim();
    if (!text) return;
    onSend(writeMentions(text, picked.current));
    setValue("");
    picked.current = [];
  };
  return (
    <div className="note-composer">
      <textarea
        ref={field}
        aria-label={label}
        placeholder={label}
        value={value}
        rows={2}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            send();
          } else if (e.key === "Escape" && onCancel) {
            // The keys go back to the canvas with the note closed.
            e.currentTarget.closest<HTMLElement>(".canvas-view")?.focus({ preventScroll: true });
            onCancel();
          }
        }}
      />
      <MentionSuggestions film={film} field={field} value={value} onPick={(v, _caret, p) => (setValue(v), picked.current.push(p))} />
      <button type="button" className="primary" disabled={!value.trim()} onClick={send}>
        {button}
      </button>
    </div>
  );
}
