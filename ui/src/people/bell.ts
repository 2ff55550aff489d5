// The bell's rows and what opening one does; the mention banners.

import { ops } from "../commands";
import { cache } from "../cache";
import { parseStamp } from "../home/texts";
import { TIMINGS, useUi } from "../ui";
import { readMentions } from "./mentions";

export interface Notification {
  id: string;
  project_id: string;
  film: string;
  kind: string;
  actor_id: string | null;
  actor: string;
  photo_url: string | null;
  source: string;
  note_id: string | null;
  thread_id: string | null;
  node_id: string | null;
  canvas_id: string | null;
  video_id: string | null;
  scene_id: string | null;
  place: string;
  scene_title: string | null;
  shot: string | null;
  image_id: string | null;
  thumb_path: string | null;
  text: string;
  created_at: string;
  read: boolean;
}

export const BELL_KEY = ["notifications"] as const;
export const loadNotifications = () => ops.notifications() as Promise<Notification[]>;

/** A row's line: the place (with the film's name when another film is open), said by kind. */
export function bellLine(n: Notification, openFilm: string | null): string {
  const place = n.project_id === openFilm ? n.place : `${n.film} · ${n.place}`;
  switch (n.kind) {
    case "mention":
      return `${n.actor} mentioned you in ${place}`;
    case "reply_mine":
      return `${n.actor} replied to your note in ${place}`;
    case "assign":
      return `${n.actor} gave you ${place}` + (n.scene_title ? " · " + n.scene_title : "");
    case "approve":
      return `${n.actor} approved ${n.shot ?? "a shot"} in ${place}`;
  }
  return `${n.actor} replied in ${place}`;
}

export const bellText = (n: Notification) => readMentions(n.text);

/** Marks the row read, keeps where to go for its film's window, and opens the film when another is shown. */
export function openNotification(n: Notification): void {
  if (!n.read) {
    cache.set<Notification[]>(BELL_KEY, (old) => (old ?? []).map((x) => (x.id === n.id ? { ...x, read: true } : x)));
    void ops.notificationsRead([n.id]).catch(() => {});
  }
  const ui = useUi.getState();
  useUi.setState({ bellGo: { ...n } });
  if (ui.projectId !== n.project_id) ui.open(n.project_id);
}

/** "bell_open": the notification of that id, reading the list first when it isn't known. */
export async function openById(id: string): Promise<void> {
  let list = cache.peek<Notification[]>(BELL_KEY);
  if (!list?.some((n) => n.id === id)) {
    try {
      list = await loadNotifications();
      cache.set(BELL_KEY, list);
    } catch {
      return;
    }
  }
  const n = list?.find((x) => x.id === id);
  if (n) openNotification(n);
}

// ---- mention banners

const DAY = 24 * 60 * 60 * 1000;

/** The note thread the user is looking at, so its mentions need no banner. */
let looking: { film: string; thread: string } | null = null;
export function setOpenThread(film: string | null, thread: string | null): void {
  looking = film && thread ? { film, thread } : null;
}

/**
 * When a mention's banner is due: three minutes after it was made, at once when that has passed,
 * and never later than three minutes after the page first saw it (a clock ahead of ours).
 * Null for one older than a day.
 */
export function bannerDue(createdAt: string, firstSeen: number, now: number): number | null {
  const made = parseStamp(createdAt);
  const wait = TIMINGS["mention-banner"];
  if (Number.isFinite(made) && now - made > DAY) return null;
  const due = Number.isFinite(made) ? made + wait : firstSeen + wait;
  return Math.min(due, firstSeen + wait);
}

/**
 * Follows the bell's list: each unread mention asks the core for its system banner when it is
 * due, unless it is read by then, or the window has focus on that very thread.
 */
export class MentionBanners {
  private readonly seen = new Map<string, ReturnType<typeof setTimeout> | null>();

  constructor(private readonly peek: () => Notification[] | undefined, private readonly focused: () => boolean = () => document.hasFocus()) {}

  take(list: readonly Notification[] | undefined, now = Date.now()): void {
    for (const n of list ?? []) {
      if (n.kind !== "mention" || n.read || this.seen.has(n.id)) continue;
      const due = bannerDue(n.created_at, now, now);
      if (due === null) {
        this.seen.set(n.id, null);
        continue;
      }
      this.seen.set(n.id, setTimeout(() => this.fire(n.id), Math.max(0, due - now)));
    }
  }

  private fire(id: string): void {
    this.seen.set(id, null);
    const n = this.peek()?.find((x) => x.id === id);
    if (!n || n.read) return;
    if (this.focused() && looking?.film === n.project_id && looking.thread === n.thread_id) return;
    void ops.notificationBanner(id).catch(() => {});
  }

  stop(): void {
    for (const t of this.seen.values()) if (t) clearTimeout(t);
    this.seen.clear();
  }
}
