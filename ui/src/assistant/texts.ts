// The assistant panel's words: chat names, the screen sentence sent with a message, and the
// small texts of turns and cards.

import type { Picture } from "../generate/runs";

export const chatsKey = (film: string) => ["chats", film] as const;
export const messagesKey = (film: string, chat: string) => ["messages", film, chat] as const;

export interface Chat {
  id: string;
  project_id: string;
  kind: "chat" | "development" | string;
  title: string;
  branched_from: string | null;
  created_at: string;
  updated_at: string;
}

export interface Message {
  id: string;
  role: "user" | "assistant" | "card" | "notice" | string;
  body: unknown;
  created_at: string;
}

/** A chat's name: its title, else what it is. */
export function chatName(chat: Chat, all: readonly Chat[]): string {
  if (chat.title) return chat.title;
  if (chat.branched_from !== null) {
    const parent = all.find((c) => c.id === chat.branched_from);
    return "Branch of " + (parent?.title || "a chat");
  }
  return chat.kind === "development" ? "New development chat" : "New chat";
}

/** The text of a message's body: plain text, text blocks, or an object's text. */
export function bodyText(body: unknown): string {
  if (typeof body === "string") return body;
  if (Array.isArray(body)) {
    return body
      .filter((b): b is { type?: string; text: string } => !!b && typeof b === "object" && typeof (b as { text?: unknown }).text === "string" && (b as { type?: string }).type !== "screen")
      .map((b) => b.text)
      .join("");
  }
  if (body && typeof body === "object" && typeof (body as { text?: unknown }).text === "string") return (body as { text: string }).text;
  return "";
}

/** The kind of a card's or notice's body. */
export function bodyKind(body: unknown): string | null {
  return body && typeof body === "object" && !Array.isArray(body) && typeof (body as { kind?: unknown }).kind === "string" ? (body as { kind: string }).kind : null;
}

/** Where the user is, as one sentence for the assistant. */
export interface Screen {
  /** The open scene's name; null on the film tab. */
  scene: string | null;
  /** On the film tab: the Brief or the film canvas; in a scene: its Video tab or its canvas (or its pictures). */
  place: "brief" | "film-canvas" | "video" | "canvas" | "pictures";
  selected: readonly string[];
}

export function screenSentence(s: Screen): string {
  let where: string;
  if (s.scene === null) where = s.place === "brief" ? "the Film tab, on the Brief" : "the Film tab, on the film canvas";
  else where = s.scene + " open" + (s.place === "video" ? ", on its Video tab" : s.place === "canvas" ? ", on its canvas" : "");
  return [where, ...s.selected].join("; ");
}

export const workedFor = (seconds: number) => "Worked for " + duration(seconds);

export function duration(seconds: number): string {
  const s = Math.max(1, Math.round(seconds));
  if (s < 60) return s + "s";
  const m = Math.floor(s / 60);
  return m + "m " + (s % 60) + "s";
}

export const gauge = (used: number, max: number) => Math.min(100, Math.round((used / Math.max(1, max)) * 100)) + "% of this chat's context used";

export function composerPlaceholder(viewer: boolean, sceneCode: string | null): string {
  if (viewer) return "You can view this film.";
  return sceneCode ? "Ask about " + sceneCode + ", or drop a file…" : "Ask, or drop a script, PDF or image…";
}

/** A run as the assistant's cards and attachments list it. */
export interface RunRow {
  id: string;
  status: string;
  origin: string;
  est_cost_usd: number | null;
  scene_id: string | null;
  status_note: string | null;
  settings: { prompt?: string; count?: number; video?: unknown } & Record<string, unknown>;
  images: Picture[];
}
