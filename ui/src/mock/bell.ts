// The mock's bell: the notifications of the person, marking them read (all, some, or a note
// thread's), and one system banner per unread mention.

import type { Row, Answer } from "./records";

type Args = Record<string, any>;

/** What the bell needs of the core around it. */
export interface BellHost {
  emit(type: string, fields?: Record<string, unknown>): void;
}

const FIELDS = [
  "id", "project_id", "film", "kind", "actor_id", "actor", "photo_url", "source", "note_id", "thread_id", "node_id", "canvas_id",
  "video_id", "scene_id", "place", "scene_title", "shot", "image_id", "thumb_path", "text", "created_at", "read",
] as const;

/** A notification with every member in the core's order; unnamed ones are null. */
export function notification(n: Partial<Row> & { id: string; project_id: string; film: string; kind: string; actor: string; place: string }): Row {
  const full: Row = {};
  for (const k of FIELDS) full[k] = n[k] ?? (k === "text" ? "" : k === "read" ? false : k === "created_at" ? "2026-11-20 10:00:00" : k === "source" ? "notes" : null);
  return full;
}

export class MockBell {
  notifications: Row[] = [
    notification({
      id: "ntf_reply", project_id: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6", film: "Harbour Lights", kind: "reply_mine", actor_id: "usr_ben",
      actor: "Ben Ortiz", source: "notes", note_id: "note_1", thread_id: "note_1", place: "S02", text: "Agreed, warmer.", created_at: "2026-11-20 10:00:00", read: true,
    }),
    notification({
      id: "ntf_assign", project_id: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8", film: "Night Market", kind: "assign", actor_id: "usr_ben", actor: "Ben Ortiz",
      source: "scenes", scene_id: "scn_market", place: "S03", scene_title: "Lanterns", created_at: "2026-11-19 16:30:00", read: true,
    }),
  ];
  /** Mentions whose banner was asked for: each gets one. */
  readonly bannered = new Set<string>();

  constructor(private readonly host: BellHost) {}

  /** A new notification, announced as the core does. */
  add(n: Row): void {
    this.notifications.unshift(notification(n as Parameters<typeof notification>[0]));
    this.host.emit("notifications_changed");
  }

  /** Unread notifications `which` picks become read; announced only when any did, once per film. */
  markRead(which: (n: Row) => boolean): null {
    const films = new Set<string>();
    for (const n of this.notifications) {
      if (n.read || !which(n)) continue;
      n.read = true;
      films.add(n.project_id);
    }
    if (films.size === 0) return null;
    this.host.emit("notifications_changed");
    for (const id of films) this.host.emit("canvas_changed", { project_id: id, canvas_id: null, revision: null, origin: "you", op_id: null });
    return null;
  }

  readonly answers: Record<string, Answer> = {
    notifications: () =>
      [...this.notifications].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : a.id < b.id ? 1 : -1)).slice(0, 100).map((n) => ({ ...n })),
    notifications_read: (a: Args) => this.markRead((n) => !Array.isArray(a.ids) || (a.ids as string[]).includes(n.id)),
    thread_opened: (a: Args) => this.markRead((n) => n.project_id === a.projectId && n.thread_id === a.threadId),
    notification_banner: (a: Args) => {
      const n = this.notifications.find((x) => x.id === a.id && x.kind === "mention" && !x.read);
      if (!n || this.bannered.has(n.id)) return null;
      this.bannered.add(n.id);
      return [`${n.actor} mentioned you in ${n.place}`, String(n.text).replace(/@\[([^\]\r\n]{1,80})\]\(u:[A-Za-z0-9_-]{1,64}\)/g, "@$1")];
    },
  };
}
