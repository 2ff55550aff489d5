import { useEffect, useState } from "react";
import { Check, Copy } from "lucide-react";
import { ops } from "../commands";
import { cache, useQuery } from "../cache";
import { dollars } from "../commands/press";
import { useFolders } from "../film/state";
import { displayName, type Folder } from "../film/texts";
import { generatorKey } from "../generate";
import type { Picture } from "../generate/runs";
import { SizedPicture } from "../media";
import { sayFailure } from "../shell/hud";
import { FILM_TAB, activeTab, useUi } from "../ui";
import { sendText } from "./Composer";
import { bodyKind, chatName, chatsKey, type Chat, type Message, type RunRow } from "./texts";
import { usePricesShown } from "../generate/prices";

type Body = Record<string, any>;

const act = async (work: () => Promise<unknown>): Promise<boolean> => {
  try {
    await work();
    return true;
  } catch (failure) {
    sayFailure(failure);
    return false;
  }
};

/** The open scene of the window, when a scene's tab is active. */
function openScene(): string | null {
  const t = activeTab(useUi.getState());
  return t && t.sceneId !== FILM_TAB ? t.sceneId : null;
}

function usePictures(film: string): Map<string, Picture> {
  const runs = useQuery<RunRow[]>(["runs", film], () => ops.listRuns(film)).data;
  const out = new Map<string, Picture>();
  for (const r of runs ?? []) for (const p of r.images ?? []) out.set(p.id, p);
  return out;
}

function Thumb({ picture, label, list }: { picture: Picture | undefined; label: string; list?: Picture[] }) {
  return (
    <button type="button" className="chat-card-thumb" title={label} aria-label={label} disabled={!picture} onClick={() => picture && useUi.getState().inspect(picture, { list: list ?? [picture] })}>
      {picture ? <SizedPicture path={picture.thumb_path || picture.path} size={128} /> : <span className="missing">{label}</span>}
    </button>
  );
}

/** One card the assistant posted, with its command. */
export function Card(props: { film: string; chat: Chat; chats: Chat[]; message: Message; answered: string | null; viewer: boolean; busy: boolean; onSend: () => void }) {
  const { film, chat, chats, message: m, answered, viewer, busy, onSend } = props;
  const body = (m.body && typeof m.body === "object" ? m.body : {}) as Body;
  const kind = bodyKind(m.body) ?? "";
  const pictures = usePictures(film);
  const folders = useFolders(film).data ?? [];
  const [done, setDone] = useState<string | null>(null);
  const [hidden, setHidden] = useState(false);
  if (hidden) return null;
  const wrap = (children: React.ReactNode) => (
    <div className="chat-card" data-card={kind} data-message={m.id}>
      {children}
    </div>
  );
  const undo = async () => {
    if (await act(() => ops.undoCard(film, m.id))) setDone("Undone");
  };
  const undone = body.undone === true || done === "Undone";
  switch (kind) {
    case "options": {
      const options = (Array.isArray(body.options) ? body.options : []) as { label: string; recommended?: boolean }[];
      const chosen = (typeof body.chosen === "string" ? body.chosen : null) ?? answered ?? done;
      return wrap(
        <>
          {body.question && <p className="chat-card-title">{String(body.question)}</p>}
          <div className="chat-card-options">
            {options.map((o) => (
              <button
                key={o.label}
                type="button"
                className={chosen === o.label ? "chosen" : ""}
                aria-pressed={chosen === o.label}
                disabled={viewer || busy || chosen !== null}
                onClick={async () => {
                  if (await sendText(film, chat.id, "Selected: " + o.label)) (setDone(o.label), onSend());
                }}
              >
                {chosen === o.label && <Check size={12} aria-hidden="true" />} {o.label}
                {o.recommended && <span className="recommended">Recommended</span>}
              </button>
            ))}
          </div>
        </>,
      );
    }
    case "prompt":
    case "video_prompt": {
      const video = kind === "video_prompt";
      const use = async () => {
        const settings = body.settings;
        if (video) {
          const scene = openScene() ?? folders.find((f) => f.kind === "scene")?.id ?? null;
          if (!(await act(() => ops.setVideoDraft(film, settings).then((d: unknown) => cache.set(["video_draft", film], d))))) return;
          if (scene) useUi.getState().openScene(scene, false, "video");
          return;
        }
        if (await act(() => ops.sendToGenerator(film, settings).then((s: unknown) => cache.set(generatorKey(film), s)))) {
          const scene = openScene();
          if (!scene) {
            const first = folders.find((f) => f.kind === "scene");
            if (first) useUi.getState().openScene(first.id, false, "images");
          }
          window.dispatchEvent(new CustomEvent("composer:focus", { detail: null }));
        }
      };
      return wrap(
        <>
          <p className="chat-card-title">{video ? "Video prompt" : "Prompt"}</p>
          <p className="chat-card-prompt">{String(body.prompt ?? "")}</p>
          {video && (
            <div className="chat-card-frames">
              {body.start && <Thumb picture={pictures.get(String(body.start))} label="Start frame" />}
              {body.end && <Thumb picture={pictures.get(String(body.end))} label="End frame" />}
              <span>{Number(body.count) === 1 ? "1 video" : `${Number(body.count) || 1} videos`}</span>
              <span>{body.sound ? "Sound on" : "Sound off"}</span>
            </div>
          )}
          <div className="chat-card-actions">
            <CopyButton text={String(body.prompt ?? "")} label="Copy prompt" />
            {!viewer && (
              <button type="button" className="small" onClick={() => void use()}>
                Use
              </button>
            )}
          </div>
        </>,
      );
    }
    case "unlike": {
      const places = (Array.isArray(body.places) ? body.places : []) as string[];
      const unliked = body.done === true || done === "Unliked";
      return wrap(
        <>
          <p className="chat-card-title">Unlike?</p>
          {places.length > 0 && <p className="chat-card-detail">{"It's in " + places.join(", ")}</p>}
          <div className="chat-card-actions">
            {unliked ? (
              <span className="chat-card-done">Unliked</span>
            ) : (
              <button type="button" className="small" disabled={viewer} onClick={async () => (await act(() => ops.setLiked(film, body.image_id, false))) && setDone("Unliked")}>
                Unlike
              </button>
            )}
          </div>
        </>,
      );
    }
    case "brief_updated":
      return wrap(
        <>
          <p className="chat-card-title">Brief updated</p>
          {body.summary && <p className="chat-card-detail">{String(body.summary)}</p>}
          <div className="chat-card-actions">
            <button type="button" className="small quiet" onClick={() => useUi.getState().openScene(FILM_TAB)}>
              Open Brief
            </button>
            {undone ? <span className="chat-card-done">Undone</span> : <button type="button" className="small" disabled={viewer} onClick={() => void undo()}>Undo</button>}
          </div>
        </>,
      );
    case "library_change":
    case "library_refused": {
      if (kind === "library_change" && chat.kind === "development") {
        const scene = typeof body.scene_id === "string" ? body.scene_id : null;
        return wrap(
          <>
            <p className="chat-card-title">{String(body.summary ?? "Library changed")}</p>
            <div className="chat-card-actions">
              <button type="button" className="small quiet" disabled={!scene} onClick={() => scene && useUi.getState().openScene(scene)}>
                Open
              </button>
              {undone ? <span className="chat-card-done">Undone</span> : <button type="button" className="small" disabled={viewer} onClick={() => void undo()}>Undo</button>}
            </div>
          </>,
        );
      }
      const moved = typeof body.moved_to === "string" ? body.moved_to : null;
      const devChat = chats.find((c) => c.id === moved) ?? chats.find((c) => c.kind === "development");
      return wrap(
        <>
          <p className="chat-card-title">The library changes in Development</p>
          {body.summary && <p className="chat-card-detail">{String(body.summary)}</p>}
          <div className="chat-card-actions">
            {devChat && (
              <button type="button" className="small quiet" onClick={() => useUi.getState().openChat(devChat.id)}>
                Open the development chat
              </button>
            )}
            {!moved && (
              <button
                type="button"
                className="small"
                disabled={viewer}
                onClick={async () => {
                  try {
                    const made: Chat = await ops.continueInDevelopment(film, m.id);
                    cache.set<Chat[]>(chatsKey(film), (old) => [made, ...(old ?? []).filter((c) => c.id !== made.id)]);
                    useUi.getState().openChat(made.id);
                  } catch (failure) {
                    sayFailure(failure);
                  }
                }}
              >
                Do it in Development
              </button>
            )}
            <button type="button" className="small quiet" onClick={() => setHidden(true)}>
              Dismiss
            </button>
          </div>
        </>,
      );
    }
    case "batch": {
      const run = (useQueryRuns(film) ?? []).find((r) => r.id === body.run_id);
      const list = run?.images ?? [];
      return wrap(
        <>
          <p className="chat-card-title">Batch</p>
          {run && <p className="chat-card-detail">{String(run.settings.prompt ?? "")}</p>}
          <div className="chat-card-pictures">
            {list.slice(0, 4).map((p, i) => (
              <Thumb key={p.id} picture={p} label={"Image " + (i + 1)} list={list} />
            ))}
          </div>
        </>,
      );
    }
    case "image": {
      const ids = (Array.isArray(body.image_ids) ? body.image_ids : []) as string[];
      const list = ids.map((id) => pictures.get(id)).filter((p): p is Picture => !!p);
      return wrap(
        <div className="chat-card-pictures">
          {ids.map((id, i) => (
            <figure key={id}>
              <Thumb picture={pictures.get(id)} label={"Image " + (i + 1)} list={list} />
              <figcaption>{"Image " + (i + 1)}</figcaption>
            </figure>
          ))}
        </div>,
      );
    }
    case "file": {
      const files = (Array.isArray(body.files) ? body.files : []) as { id: string; name: string; pages?: number | null }[];
      return wrap(
        <ul className="chat-card-files">
          {files.map((f) => (
            <li key={f.id}>
              {f.name}
              {f.pages ? <span className="chat-card-detail">{f.pages === 1 ? " · 1 page" : ` · ${f.pages} pages`}</span> : null}
            </li>
          ))}
        </ul>,
      );
    }
    case "video": {
      const videos = (Array.isArray(body.videos) ? body.videos : []) as { id: string; number: number; scene_id?: string | null; frame?: number | null; mark_id?: string | null }[];
      return wrap(
        <div className="chat-card-videos">
          {videos.map((v) => (
            <button key={v.id} type="button" className="small" onClick={() => watchVideo(v, folders)}>
              {"v" + v.number}
            </button>
          ))}
        </div>,
      );
    }
    case "branched":
      return <p className="notice">{"Branched from " + (String(body.from_title ?? "") || "a chat")}</p>;
  }
  return wrap(<p className="chat-card-detail">{chatName(chat, chats)}</p>);
}

function useQueryRuns(film: string): RunRow[] | undefined {
  return useQuery<RunRow[]>(["runs", film], () => ops.listRuns(film)).data;
}

/** Opens a video where it lives: its scene's Video tab, asked to show the video (and moment). */
export function watchVideo(v: { id: string; scene_id?: string | null; frame?: number | null; mark_id?: string | null }, folders: readonly Folder[]): void {
  const scene = v.scene_id ?? openScene() ?? folders.find((f) => f.kind === "scene")?.id ?? null;
  if (scene) useUi.getState().openScene(scene, false, "video");
  useUi.getState().watch({ videoId: v.id, frame: v.frame ?? null, markId: v.mark_id ?? null });
}

/** A run the assistant prepared, waiting for the user: Generate or Cancel. */
export function ReadyRun({ film, run, viewer, onConfirm }: { film: string; run: RunRow; viewer: boolean; onConfirm?: () => void }) {
  const prices = usePricesShown();
  const folders = useFolders(film).data ?? [];
  const [declined, setDeclined] = useState(false);
  const where = run.scene_id ? folders.find((f) => f.id === run.scene_id) : undefined;
  const video = !!run.settings?.video;
  const count = Number(run.settings?.count) || 1;
  const what = video ? (count === 1 ? "1 video" : `${count} videos`) : count === 1 ? "1 image" : `${count} images`;
  const head = (
    <span className="ready-where">
      {where ? displayName(where, folders) : "The film"} · {what}
    </span>
  );
  if (run.status !== "awaiting_confirm") {
    const said = declined || run.status_note === "Declined" ? "Declined" : run.status === "cancelled" ? "Ready to generate · No longer needed" : "Generating";
    return (
      <div className="ready done" data-ready={run.id} data-ready-state={said}>
        {said === "Generating" ? head : null}
        <span>{said}</span>
      </div>
    );
  }
  const generate = async () => {
    onConfirm?.();
    await act(() => ops.confirmRun(run.id));
  };
  const decline = async () => {
    if (await act(() => ops.declineRun(run.id))) setDeclined(true);
  };
  return (
    <div className="ready" data-ready={run.id}>
      <p className="chat-card-title">Ready to generate</p>
      {head}
      <p className="chat-card-prompt">{String(run.settings?.prompt ?? "")}</p>
      <div className="chat-card-actions">
        <button type="button" className="primary small" disabled={viewer} onClick={() => void generate()}>
          {"Generate" + (prices && run.est_cost_usd != null ? " · " + dollars(run.est_cost_usd) : "")}
        </button>
        <button type="button" className="quiet small" disabled={viewer} onClick={() => void decline()}>
          Cancel
        </button>
      </div>
    </div>
  );
}

export function CopyButton({ text, label = "Copy" }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      sayFailure("Couldn't copy that");
    }
  };
  return (
    <button type="button" className="quiet small" onClick={() => void copy()} data-copy>
      <Copy size={12} aria-hidden="true" /> {copied ? "Copied" : label}
    </button>
  );
}
