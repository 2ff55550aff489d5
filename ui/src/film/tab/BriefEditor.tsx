import { useEffect, useMemo, useRef, useState } from "react";
import { EditorContent, useEditor, type Editor } from "@tiptap/react";
import StarterKit from "@tiptap/starter-kit";
import Placeholder from "@tiptap/extension-placeholder";
import { ops, userSentence } from "../../commands";
import { cache, useEvents, useQuery, type AppEvent } from "../../cache";
import { dropHeldKeys, holdingKeys, holdKeys, offerField, type Typer } from "../../shell/heldKeys";
import { sayFailure } from "../../shell/hud";
import { TIMINGS } from "../../ui";
import { briefAuthor, briefAge, draftingLine, sameText } from "./texts";
import { markdownParser, toMarkdown } from "./markdown";
import { BRIEF_KEYS, briefKey, DRAFT_BARS, kept, offerKept, putBack, STALE, type Brief } from "./briefState";

// The Brief with its editor, loaded on demand (see Brief.tsx).

/** Text typed into the editor as its keys are: through its input rules ("# " makes a heading). */
const typeIn =
  (e: Editor): Typer =>
  (text) => {
    const view = e.view;
    if (text === "\n") return void e.commands.splitBlock();
    const { from, to } = view.state.selection;
    const plain = () => view.state.tr.insertText(text, from, to);
    if (!view.someProp("handleTextInput", (f) => f(view, from, to, text, plain))) view.dispatch(plain());
  };

// The editor hook destroys an editor whose component was slow to run its effects and hands over a
// new one; effects of the render that had the old one find it destroyed and leave it alone.
const usable = (e: Editor | null): e is Editor => e !== null && !e.isDestroyed;

export function BriefEditor({ film, canEdit, documents }: { film: string; canEdit: boolean | undefined; documents: number }) {
  const brief = useQuery<Brief>(briefKey(film), () => ops.getBrief(film));
  const b = brief.data;
  const [editing, setEditing] = useState<{ hash: string | null; start: string } | null>(null);
  const [flash, setFlash] = useState(false);
  const [draft, setDraft] = useState<{ state: string; message: string | null } | null>(null);
  const ownSave = useRef<string | null>(null);
  const shownText = useRef<string | null>(null);
  const editable = canEdit === true && b?.editable === true;
  const drafting = draft?.state === "drafting" || (draft === null && b?.drafting === true);

  const editor = useEditor({
    extensions: [StarterKit.configure({ link: { openOnClick: false } }), Placeholder.configure({ placeholder: "Story, look, cast, places, rules" })],
    editable: false,
    editorProps: { attributes: { "data-rich-text": "", "aria-label": "Brief", class: "brief-text" } },
  });
  const parser = useMemo(() => (editor ? markdownParser(editor.schema) : null), [editor]);
  const setText = (e: Editor, text: string) => {
    if (!parser) return;
    e.commands.setContent(parser.parse(text).toJSON(), { emitUpdate: false });
  };

  // Out of editing the editor shows the Brief; a change from outside flashes.
  useEffect(() => {
    if (!usable(editor) || !b || editing) return;
    if (shownText.current !== null && shownText.current !== b.text && ownSave.current !== b.text) {
      setFlash(true);
      const t = setTimeout(() => setFlash(false), TIMINGS.flash);
      shownText.current = b.text;
      setText(editor, b.text);
      return () => clearTimeout(t);
    }
    shownText.current = b.text;
    ownSave.current = null;
    setText(editor, b.text);
  }, [editor, b?.text, editing]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (usable(editor)) editor.setEditable(editing !== null);
  }, [editor, editing]);

  const start = (text?: string) => {
    if (canEdit === false || (b && !b.editable)) return dropHeldKeys(BRIEF_KEYS);
    // Too early: the keys wait for the editor, which starts as soon as it can.
    if (!editing) holdKeys(BRIEF_KEYS);
    if (!editable || !b || !usable(editor) || !parser) return;
    setEditing({ hash: b.hash, start: b.text });
    editor.setEditable(true);
    if (text !== undefined) setText(editor, text);
    editor.commands.focus("end");
  };

  const save = async () => {
    if (!editing || !editor || editor.isDestroyed || !b) return;
    const text = toMarkdown(editor.state.doc);
    if (sameText(text, editing.start) || sameText(text, b.text)) return setEditing(null);
    try {
      ownSave.current = text;
      const saved: Brief = await ops.saveBrief(film, text, editing.hash);
      cache.set<Brief>(briefKey(film), saved);
      shownText.current = saved.text;
      setEditing(null);
    } catch (failure) {
      ownSave.current = null;
      if (!userSentence(failure).includes(STALE)) return sayFailure(failure);
      kept.set({ film, text });
      setEditing(null);
      brief.reload();
      offerKept();
    }
  };
  // A click that came before the editor, the Brief or the access: editing starts once they are here,
  // or the held keys go when it can't.
  useEffect(() => {
    if (!holdingKeys(BRIEF_KEYS) || editing) return;
    // Someone who can't edit the Brief keeps their keys.
    if (canEdit === false || (b && !b.editable)) return dropHeldKeys(BRIEF_KEYS);
    if (!b) return;
    if (editable && usable(editor) && parser) start();
  }, [canEdit, editable, editor, parser, b !== undefined]); // eslint-disable-line react-hooks/exhaustive-deps

  // The held keys are typed where the caret came, in order, once the editor has it.
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!usable(editor) || !body.current) return;
    return offerField(body.current, typeIn(editor), () => usable(editor) && editor.isEditable && editor.isFocused);
  }, [editor]);

  const saving = useRef(save);
  saving.current = save;
  // Leaving the tab while editing (another tab, ⌘W) saves too: nothing typed is dropped.
  useEffect(() => () => void saving.current(), []);

  // Leaving the window saves; coming back reads the Brief again (the editor keeps the typed text).
  useEffect(() => {
    const blur = () => void saving.current();
    const focus = () => brief.reload();
    window.addEventListener("blur", blur);
    window.addEventListener("focus", focus);
    return () => (window.removeEventListener("blur", blur), window.removeEventListener("focus", focus));
  }, [brief.reload]); // eslint-disable-line react-hooks/exhaustive-deps

  // "Put mine back": editing again with the person's text.
  const back = putBack.use();
  useEffect(() => {
    if (back === null || !usable(editor) || !parser || !b) return;
    putBack.set(null);
    start(back);
  }, [back, editor, parser, b !== undefined]); // eslint-disable-line react-hooks/exhaustive-deps

  useEvents((e: AppEvent) => {
    if (e.type !== "brief_drafting" || e.project_id !== film) return;
    // The core words a failed draft as an error of its own; a person reads only its sentence.
    setDraft({ state: String(e.state), message: typeof e.message === "string" && e.message ? userSentence(e.message) : null });
  });

  const run = (p: Promise<unknown>) => p.then((answer) => answer && typeof answer === "object" && cache.set<Brief>(briefKey(film), answer as Brief), sayFailure);
  const redraft = () => {
    setDraft({ state: "drafting", message: null });
    void ops.draftBrief(film).catch((f: unknown) => (setDraft(null), sayFailure(f)));
  };

  const newest = b?.history[0];
  const empty = !b?.text.trim();
  return (
    <section className="film-section brief" aria-label="Brief" data-editing={editing !== null} data-flash={flash || undefined}>
      <div className="section-top">
        <h2>Brief</h2>
        <span className="meta">
          {drafting ? draftingLine(documents) : !editing && newest ? `${briefAuthor(newest.author)} · ${briefAge(newest.created_at)}` : null}
        </span>
        <span className="section-actions">
          {editing ? (
            <BriefToolbar editor={editor} onDone={() => void save()} />
          ) : (
            editable &&
            !drafting && (
              <>
                {documents > 0 && (
                  <button type="button" className="quiet small" title="Write the Brief again from the documents (keeps what you wrote unless a document says otherwise)" onClick={redraft}>
                    Redraft from files
                  </button>
                )}
                {(b?.history.length ?? 0) > 1 && (
                  <button type="button" className="quiet small" title="Back to the version before the last change" onClick={() => void run(ops.undoBrief(film))}>
                    Undo
                  </button>
                )}
              </>
            )
          )}
        </span>
      </div>
      {draft?.state === "failed" && (
        <p className="field-error">
          {draft.message ?? "Couldn't write the Brief"}
          <button type="button" className="quiet small" onClick={redraft}>
            {" Retry"}
          </button>
        </p>
      )}
      {drafting && empty ? (
        <div className="draft-bars" aria-hidden="true">
          {DRAFT_BARS.map((w, i) => (
            <span key={i} className="bar" style={{ width: w + "%" }} />
          ))}
        </div>
      ) : empty && !editable && !editing ? (
        <p className="empty">Empty.</p>
      ) : null}
      <div
        ref={body}
        className="brief-body"
        hidden={drafting && empty}
        onMouseDown={() => !editing && start()}
        onFocus={() => !editing && start()}
        onKeyDown={(e) => {
          if (e.key === "Escape" && editing && !e.nativeEvent.isComposing) {
            e.preventDefault();
            e.stopPropagation();
            void save();
          }
        }}
      >
        <EditorContent editor={editor} />
      </div>
    </section>
  );
}

function BriefToolbar({ editor, onDone }: { editor: Editor | null; onDone: () => void }) {
  if (!editor) return null;
  const tool = (label: string, tip: string, run: () => void, on: boolean) => (
    <button type="button" className={"tool" + (on ? " on" : "")} title={tip} aria-label={tip} aria-pressed={on} onMouseDown={(e) => e.preventDefault()} onClick={run}>
      {label}
    </button>
  );
  const chain = () => editor.chain().focus();
  return (
    <span className="brief-toolbar" role="toolbar" aria-label="Formatting">
      {tool("H1", "Heading (# )", () => chain().toggleHeading({ level: 1 }).run(), editor.isActive("heading", { level: 1 }))}
      {tool("H2", "Subheading (## )", () => chain().toggleHeading({ level: 2 }).run(), editor.isActive("heading", { level: 2 }))}
      {tool("B", "Bold (⌘B)", () => chain().toggleBold().run(), editor.isActive("bold"))}
      {tool("I", "Italic (⌘I)", () => chain().toggleItalic().run(), editor.isActive("italic"))}
      {tool("•", "List (- )", () => chain().toggleBulletList().run(), editor.isActive("bulletList"))}
      <button type="button" className="primary small" title="Save (Esc)" onMouseDown={(e) => e.preventDefault()} onClick={onDone}>
        Done
      </button>
    </span>
  );
}
