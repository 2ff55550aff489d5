// The home screen's texts: ages, counts, role names, meta and bring-in lines.

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** The core's stamps are UTC "YYYY-MM-DD HH:MM:SS" (or ISO 8601). */
export function parseStamp(stamp: string): number {
  const iso = /^\d{4}-\d\d-\d\d \d\d:\d\d/.test(stamp) ? stamp.replace(" ", "T") + (/[zZ]|[+-]\d\d:?\d\d$/.test(stamp) ? "" : "Z") : stamp;
  return Date.parse(iso);
}

// A stamp from another computer's clock may lie ahead of ours: it reads as now, never a negative age.
function elapsed(stamp: string, now: number): number {
  const at = parseStamp(stamp);
  return Number.isFinite(at) ? Math.max(0, now - at) : 0;
}

/** A card's age: "just now", then "5m ago", "3h ago", "2d ago". */
export function cardAge(stamp: string, now = Date.now()): string {
  const ms = elapsed(stamp, now);
  if (ms < MINUTE) return "just now";
  if (ms < HOUR) return Math.floor(ms / MINUTE) + "m ago";
  if (ms < DAY) return Math.floor(ms / HOUR) + "h ago";
  return Math.floor(ms / DAY) + "d ago";
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"} ago`;

/** A Trash row's age: "Just now", "5 minutes ago", "1 hour ago", "Yesterday", "3 days ago". */
export function trashAge(stamp: string, now = Date.now()): string {
  const ms = elapsed(stamp, now);
  if (ms < MINUTE) return "Just now";
  if (ms < HOUR) return plural(Math.floor(ms / MINUTE), "minute");
  if (ms < DAY) return plural(Math.floor(ms / HOUR), "hour");
  if (ms < 2 * DAY) return "Yesterday";
  return plural(Math.floor(ms / DAY), "day");
}

/**
 * A count with thousands separators, "1,234". Whole numbers skip Intl: readying the first number
 * format of a page takes Chromium a few hundred milliseconds, paid by home's first paint.
 */
export const count = (n: number) => (Number.isSafeInteger(n) ? String(n).replace(/\B(?=(\d{3})+$)/g, ",") : n.toLocaleString("en-US"));

export const ROLE_NAMES: Record<string, string> = { owner: "Owner", admin: "Full access", editor: "Can edit", viewer: "Can view" };

/** A shared film's owner as the share recorded them: an account may have no name. */
export interface Owner {
  name: string | null;
  email: string | null;
  photo_url: string | null;
}

/** The owner's name, else their address, else "?". */
export const ownerName = (o: Owner) => o.name?.trim() || o.email || "?";

export interface Bring {
  state: string;
  videos: number;
  pictures: number;
  changes: number;
  done: number;
  total: number;
}

export interface Card {
  id: string;
  name: string;
  cover: string[];
  owner?: Owner | null;
  role?: string | null;
  scene_count: number;
  last_activity: string;
  making: boolean;
  bring?: Bring | null;
}

const firstName = (o: Owner) => ((o.name ?? "").trim().split(/\s+/)[0] || (o.email ?? "").split("@")[0] || "") + "'s";

/** "Ben's · Can view · 7 scenes · 2d ago"; the owner's part only for someone else's film. */
export function metaLine(card: Card, now = Date.now()): string {
  const parts: string[] = [];
  if (card.owner) {
    parts.push(firstName(card.owner));
    if (card.role && ROLE_NAMES[card.role]) parts.push(ROLE_NAMES[card.role]!);
  }
  parts.push(card.scene_count === 1 ? "1 scene" : count(card.scene_count) + " scenes");
  parts.push(cardAge(card.last_activity, now));
  return parts.join(" · ");
}

export interface BringLine {
  text: string;
  action?: { label: string; command: "bring_one" | "bring_retry" };
  /** 0 to 1, for the progress bar. */
  progress?: number;
}

/** What a card says instead of its meta line while its film is brought into the account. */
export function bringLine(b: Bring): BringLine {
  switch (b.state) {
    case "here":
      return { text: "Only on this computer", action: { label: "Bring in", command: "bring_one" } };
    case "waits":
      return { text: b.videos === 1 ? "Waits for 1 video to finish" : `Waits for ${count(b.videos)} videos to finish` };
    case "missing":
      return { text: b.pictures === 1 ? "1 picture wasn't on this computer" : `${count(b.pictures)} pictures weren't on this computer` };
    case "unsaved":
      return {
        text: b.changes === 1 ? "1 change isn't saved yet" : `${count(b.changes)} changes aren't saved yet`,
        action: { label: "Retry", command: "bring_retry" },
      };
    case "no_room":
      return { text: "Not enough space on this computer", action: { label: "Retry", command: "bring_retry" } };
  }
  // Nothing counted yet is an empty bar, not a division by zero.
  const progress = b.total > 0 ? Math.min(1, Math.max(0, b.done / b.total)) : 0;
  return { text: `Bringing in · ${count(b.done)} of ${count(b.total)}`, progress };
}
