import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { FileText, Paperclip, Square, X } from "lucide-react";
import { ops } from "../commands";
import { cache, useQuery } from "../cache";
import { pickDocuments } from "../files";
import { displayName, type Folder } from "../film/texts";
import { PICTURE_PATH, PICTURE_PREFIX, isPicture } from "../film/pictures";
import type { Picture } from "../generate/runs";
import { SizedPicture } from "../media";
import { Dialog, openMenu, sayFailure } from "../shell/hud";
import { FILM_TAB, activeTab, useUi, type VideoMoment } from "../ui";
import { composerPlaceholder, screenSentence, type Chat, type RunRow } from "./texts";

export const COMPOSER_MAX = 220;

interface Upload {
  id: string;
  path: string;
  thumb_path: string | null;
}
interface FileRef {
  id: string;
  name: string;
}
interface Attached {
  uploads: Upload[];
  images: Picture[];
  files: FileRef[];
  videos: VideoMoment[];
}
const NONE: Attached = { uploads: [], images: [], files: [], videos: [] };

const box: { current: HTMLTextAreaElement | null; chat: string | null } = { current: null, chat: null };
/** A chat whose composer takes the focus when it appears: it may be shown after the next frame. */
let wanted: string | null = null;
/** Puts the focus in the composer of `chat` (any shown composer when none is named). */
export function focusComposer(chat?: string): void {
  wanted = chat ?? null;
  requestAnimationFrame(() => {
    if (!box.current?.isConnected || (chat !== undefined && box.chat !== chat)) return;
    if (wanted === (chat ?? null)) wanted = null;
    box.current.focus();
  });
}

let selected: readonly string[] = [];
/** What the open view has selected, in words, for the screen sentence sent with a message. */
export function setScreenSelection(words: readonly string[]): void {
  selected = words;
}

/** Where the user is now, as the sentence sent with a message. */
export function currentScreen(film: string): string {
  const t = activeTab(useUi.getState());
  const folders = cache.peek<Folder[]>(["scenes", film]) ?? [];
  if (!t || t.sceneId === FILM_TAB) return screenSentence({ scene: null, place: t?.canvas ? "film-canvas" : "brief", selected });
  const f = folders.find((x) => x.id === t.sceneId);
  const name = f ? displayName(f, folders) : t.sceneId;
  return screenSentence({ scene: name, place: t.media === "video" ? "video" : t.canvas ? "canvas" : "pictures", selected });
}

/** Sends a plain text message in the chat (a choice of an options card); false when refused. */
export async function sendText(film: string, chatId: string, text: string): Promise<boolean> {
  try {
    await ops.sendMessage(chatId, { text, screen: currentScreen(film) });
    return true;
  } catch (failure) {
    sayFailure(failure);
    return false;
  }
}

function pictureIn(film: string, id: string): Picture | null {
  for (const r of cache.peek<RunRow[]>(["runs", film]) ?? []) for (const p of r.images ?? []) if (p.id === id) return p;
  return null;
}

export function Composer(props: { film: string; chat: Chat; viewer: boolean; busy: boolean; onBusy: (busy: boolean) => void; onSent: () => void }) {
  const { film, chat, viewer, busy, onBusy, onSent } = props;
  const [text, setText] = useState("");
  const [att, setAtt] = useState<Attached>(NONE);
  const [sending, setSending] = useState(false);
  const [choosing, setChoosing] = useState<"pictures" | "files" | null>(null);
  const discuss = useUi((s) => s.discussImage) as Picture | null;
  const compared = useUi((s) => s.discussCompared);
  const batch = useUi((s) => s.askedBatch);
  const drops = useUi((s) => s.chatDrops) as (string | { pictureId: string })[];
  const moments = useUi((s) => s.videoMoments);
  const tab = useUi(activeTab);
  const folders = useQuery<Folder[]>(["scenes", film], () => ops.listScenes(film)).data ?? [];
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    box.current = area.current;
    box.chat = chat.id;
    return () => {
      if (box.current === area.current) box.current = box.chat = null;
    };
  });
  useLayoutEffect(() => {
    if (wanted !== chat.id) return;
    wanted = null;
    area.current?.focus();
  }, [chat.id]);

  const add = (more: Partial<Attached>) =>
    setAtt((a) => ({
      uploads: [...a.uploads, ...(more.uploads ?? []).filter((u) => !a.uploads.some((x) => x.id === u.id))],
      images: [...a.images, ...(more.images ?? []).filter((p) => !a.images.some((x) => x.id === p.id))],
      files: [...a.files, ...(more.files ?? []).filter((f) => !a.files.some((x) => x.id === f.id))],
      videos: [...a.videos, ...(more.videos ?? [])],
    }));

  /** Files from the computer: pictures to discuss as uploads, the rest as documents. */
  const addPaths = async (paths: readonly string[]) => {
    for (const path of paths) {
      try {
        if (PICTURE_PATH.test(path)) add({ uploads: [await ops.addUpload(film, path, "discussion")] });
        else add({ files: ((await ops.addFiles(film, [path], false)) as FileRef[]).map(({ id, name }) => ({ id, name })) });
      } catch (failure) {
        sayFailure(failure);
      }
    }
  };

  // Files dropped on the panel arrive through the film window.
  useEffect(() => {
    if (drops.length === 0 || viewer) return;
    useUi.setState({ chatDrops: [] });
    void addPaths(drops.filter((d): d is string => typeof d === "string"));
    // Pictures dragged from the page attach as pictures of the film.
    const pictures = drops.flatMap((d) => (typeof d === "object" ? [pictureIn(film, d.pictureId)].filter((p): p is Picture => p !== null) : []));
    if (pictures.length) add({ images: pictures });
  }, [drops.length]); // eslint-disable-line react-hooks/exhaustive-deps

  // Video moments asked about from the Video tab and the video viewer, taken once.
  useEffect(() => {
    if (moments.length === 0 || viewer) return;
    useUi.setState({ videoMoments: [] });
    add({ videos: moments });
  }, [moments.length]); // eslint-disable-line react-hooks/exhaustive-deps

  const grow = () => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, COMPOSER_MAX) + "px";
  };
  useEffect(grow, [text]);

  const empty = !text.trim() && att.uploads.length + att.images.length + att.files.length + att.videos.length === 0 && !discuss && !compared && !batch;
  const send = async () => {
    if (viewer || empty || sending || busy) return;
    setSending(true);
    onBusy(true);
    onSent();
    try {
      await ops.sendMessage(chat.id, {
        text: text.trim(),
        uploads: [...att.uploads.map((u) => u.id), ...(compared?.uploadId ? [compared.uploadId] : [])],
        batchRun: batch?.runId ?? null,
        focusImage: discuss?.id ?? null,
        images: [...att.images.map((p) => p.id), ...(compared?.imageId ? [compared.imageId] : [])],
        files: att.files.map((f) => f.id),
        screen: currentScreen(film),
        videos: att.videos,
      });
      setText("");
      setAtt(NONE);
      if (discuss || compared) useUi.setState({ discussImage: null, discussCompared: null });
      if (batch) useUi.setState({ askedBatch: null });
    } catch (failure) {
      onBusy(false);
      sayFailure(failure);
    } finally {
      setSending(false);
    }
  };
  const stop = () => void ops.interrupt(chat.id).catch(sayFailure);

  const onPaste = async (e: React.ClipboardEvent) => {
    if (viewer) return;
    const data = e.clipboardData;
    const files = [...data.files];
    const plain = data.getData("text/plain");
    if (files.length === 0 && !plain.startsWith(PICTURE_PREFIX)) return;
    e.preventDefault();
    if (files.length === 0) {
      const p = pictureIn(film, plain.slice(PICTURE_PREFIX.length).trim());
      return p ? add({ images: [p] }) : sayFailure("That image isn't in this project");
    }
    const scene = tab && tab.sceneId !== FILM_TAB ? tab.sceneId : null;
    for (const f of files) {
      try {
        const bytes = new Uint8Array(await f.arrayBuffer());
        if (isPicture(f)) add({ images: (await ops.addImageBytes(film, scene, bytes, "Pasted image", "chat")) as Picture[] });
        else {
          const made = (await ops.addFileBytes(film, "Pasted file", bytes, false)) as FileRef;
          add({ files: [{ id: made.id, name: made.name }] });
        }
      } catch (failure) {
        sayFailure(failure);
      }
    }
  };

  const attach = (e: React.MouseEvent<HTMLButtonElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    openMenu(
      "Attach",
      [
        { label: " Files or photos…", run: () => void pickDocuments().then(addPaths, sayFailure) },
        { label: " Images from this film…", run: () => setChoosing("pictures") },
        { label: " Project files…", run: () => setChoosing("files") },
      ],
      r.left,
      r.top - 4,
      true,
      r,
    );
  };

  const code = tab && tab.sceneId !== FILM_TAB ? folders.find((f) => f.id === tab.sceneId)?.code ?? null : null;
  const chips = [
    ...(discuss ? [{ key: "d" + discuss.id, label: "Discussing", path: discuss.thumb_path || discuss.path, drop: () => useUi.setState({ discussImage: null }) }] : []),
    ...(compared ? [{ key: "c", label: "Compared", path: compared.thumb, drop: () => useUi.setState({ discussCompared: null }) }] : []),
    ...(batch ? [{ key: "b" + batch.runId, label: "Batch", path: batch.thumb, drop: () => useUi.setState({ askedBatch: null }) }] : []),
    ...att.uploads.map((u) => ({ key: u.id, label: "Upload", path: u.thumb_path ?? u.path, drop: () => setAtt((a) => ({ ...a, uploads: a.uploads.filter((x) => x.id !== u.id) })) })),
    ...att.images.map((p) => ({ key: p.id, label: "Image", path: p.thumb_path || p.path, drop: () => setAtt((a) => ({ ...a, images: a.images.filter((x) => x.id !== p.id) })) })),
    ...att.files.map((f) => ({ key: f.id, label: f.name, path: null, drop: () => setAtt((a) => ({ ...a, files: a.files.filter((x) => x.id !== f.id) })) })),
    ...att.videos.map((v, i) => ({ key: "v" + i + v.video_id, label: v.frame !== null ? `Video · frame ${v.frame + 1}` : "Video", path: null, drop: () => setAtt((a) => ({ ...a, videos: a.videos.filter((x) => x !== v) })) })),
  ];

  return (
    <div className="assistant-composer" data-assistant-composer>
      {chips.length > 0 && (
        <div className="attachments" data-attachments>
          {chips.map((c) => (
            <span key={c.key} className="attachment" data-attachment>
              {c.path ? <SizedPicture path={c.path} size={64} className="attachment-picture" /> : <FileText size={14} aria-hidden="true" />}
              <span className="attachment-name">{c.label}</span>
              <button type="button" className="quiet icon" aria-label={"Remove " + c.label} onClick={c.drop}>
                <X size={11} aria-hidden="true" />
              </button>
            </span>
          ))}
        </div>
      )}
      <textarea
        ref={area}
        rows={1}
        value={text}
        disabled={viewer}
        placeholder={composerPlaceholder(viewer, code)}
        aria-label="Message"
        onChange={(e) => setText(e.target.value)}
        onPaste={(e) => void onPaste(e)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      />
      {!viewer && (
        <div className="composer-buttons">
          <button type="button" className="quiet small" onClick={attach} aria-label="Attach">
            <Paperclip size={13} aria-hidden="true" /> Attach
          </button>
          <span className="assistant-gap" />
          {busy ? (
            <button type="button" className="small" onClick={stop} data-stop>
              <Square size={11} aria-hidden="true" /> Stop
            </button>
          ) : (
            <button type="button" className="primary small" disabled={empty || sending} onClick={() => void send()} data-send>
              Send
            </button>
          )}
        </div>
      )}
      {choosing && <Chooser film={film} what={choosing} onClose={() => setChoosing(null)} onPictures={(p) => add({ images: p })} onFiles={(f) => add({ files: f })} />}
    </div>
  );
}

/** Pictures of the film or its project files, to attach. */
function Chooser(props: { film: string; what: "pictures" | "files"; onClose: () => void; onPictures: (p: Picture[]) => void; onFiles: (f: FileRef[]) => void }) {
  const { film, what, onClose, onPictures, onFiles } = props;
  const runs = useQuery<RunRow[]>(["runs", film], () => ops.listRuns(film)).data ?? [];
  const files = useQuery<(FileRef & { in_project: boolean })[]>(["files", film], () => ops.listFiles(film)).data ?? [];
  const pictures = runs.flatMap((r) => r.images ?? []);
  return (
    <Dialog label={what === "pictures" ? "Images from this film" : "Project files"} className="dialog chooser" onClose={onClose}>
      <h2>{what === "pictures" ? "Images from this film" : "Project files"}</h2>
      {what === "pictures" ? (
        <div className="chooser-pictures">
          {pictures.length === 0 && <p className="chat-card-detail">No images yet</p>}
          {pictures.map((p) => (
            <button key={p.id} type="button" className="chat-card-thumb" onClick={() => (onPictures([p]), onClose())} aria-label="Attach this image">
              <SizedPicture path={p.thumb_path || p.path} size={128} />
            </button>
          ))}
        </div>
      ) : (
        <ul className="chooser-files">
          {files.length === 0 && <li className="chat-card-detail">No project files yet</li>}
          {files.map((f) => (
            <li key={f.id}>
              <button type="button" className="quiet" onClick={() => (onFiles([{ id: f.id, name: f.name }]), onClose())}>
                {f.name}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="dialog-buttons">
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
