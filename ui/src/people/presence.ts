// Who is in each film right now and where their cursors are, the show-cursors switch, and where
// the user is. One page-wide store: a screen selects one film's people or cursors, so a cursor
// moving never renders the faces.

import { create } from "zustand";
import { ops } from "../commands";
import { getView, setView } from "../view";
import { TIMINGS } from "../ui";

export interface HereTab {
  id: string;
  media: string;
  canvas: boolean;
  label: string;
}

export interface HerePerson {
  user_id: string;
  name: string;
  photo_url: string | null;
  colour: number;
  tab: HereTab | null;
  place: string | null;
  leaving?: boolean;
}

export interface Cursor {
  mac: string;
  user_id?: string;
  name?: string;
  colour?: number;
  place: string;
  x: number;
  y: number;
  sel: string[];
  /** When it arrived (the page's clock). */
  at: number;
}

export interface PresenceState {
  people: Record<string, HerePerson[]>;
  cursors: Record<string, Record<string, Cursor>>;
  /** Per film, who has a cursor where ("mac place colour name" lines): changes only when someone arrives, leaves or moves to another place. */
  cursorKeys: Record<string, string>;
  showCursors: boolean;
  /** Where the user is, as last told. */
  own: { film: string | null; place: string | null };
  /** The place the shown canvas reports. */
  canvasPlace: string | null;
}

export const SHOW_CURSORS_KEY = "quorvella.showCursors";

const NO_PEOPLE: HerePerson[] = [];
const NO_CURSORS: Record<string, Cursor> = {};

export const usePresence = create<PresenceState>()(() => ({
  people: {},
  cursors: {},
  cursorKeys: {},
  showCursors: true,
  own: { film: null, place: null },
  canvasPlace: null,
}));

export const peopleOf = (film: string) => (s: PresenceState) => s.people[film] ?? NO_PEOPLE;
export const cursorsOf = (film: string) => (s: PresenceState) => s.cursors[film] ?? NO_CURSORS;

/** A person's colour: one of six, from the presence colour number. */
export const personColour = (n: number) => `var(--color-person-${(((Math.trunc(n) % 6) + 6) % 6) + 1})`;

// People who left, kept while they may still come back.
const going = new Map<string, ReturnType<typeof setTimeout>>();
const goingKey = (film: string, user: string) => film + "\n" + user;

/**
 * A film's full list of people here: the order kept (newcomers last); who left stays, leaving,
 * for 3 s, then goes; who comes back within that time stays as if never gone.
 */
export function takePeople(film: string, list: readonly HerePerson[]): void {
  const before = usePresence.getState().people[film] ?? NO_PEOPLE;
  const now = new Map(list.map((p) => [p.user_id, p]));
  const next: HerePerson[] = [];
  for (const p of before) {
    const back = now.get(p.user_id);
    if (back) {
      const timer = going.get(goingKey(film, p.user_id));
      if (timer !== undefined) (clearTimeout(timer), going.delete(goingKey(film, p.user_id)));
      next.push({ ...back, leaving: false });
      now.delete(p.user_id);
    } else {
      next.push(p.leaving ? p : { ...p, leaving: true });
      if (!going.has(goingKey(film, p.user_id))) {
        going.set(
          goingKey(film, p.user_id),
          setTimeout(() => {
            going.delete(goingKey(film, p.user_id));
            const all = usePresence.getState().people[film] ?? NO_PEOPLE;
            setPeople(film, all.filter((x) => x.user_id !== p.user_id));
          }, TIMINGS["face-gone"]),
        );
      }
    }
  }
  for (const p of now.values()) next.push({ ...p, leaving: false });
  setPeople(film, next);
}

function setPeople(film: string, list: HerePerson[]): void {
  usePresence.setState((s) => ({ people: { ...s.people, [film]: list } }));
}

/** A cursor as the "cursors" event carries it: a place of none withdraws it. */
export type CursorChange = Omit<Cursor, "at" | "place" | "sel"> & { place?: string | null; sel?: string[] };

/** Cursor changes of a film: a place of none removes that computer's cursor, else it is kept with its arrival time. */
export function takeCursors(film: string, entries: readonly CursorChange[], now = Date.now()): void {
  if (entries.length === 0) return;
  const before = usePresence.getState().cursors[film] ?? NO_CURSORS;
  const next = { ...before };
  let moved = false;
  for (const e of entries) {
    if (typeof e.mac !== "string") continue;
    const was = next[e.mac];
    if (typeof e.place !== "string" || !e.place) {
      moved ||= was !== undefined;
      delete next[e.mac];
      continue;
    }
    next[e.mac] = { ...e, place: e.place, sel: Array.isArray(e.sel) ? e.sel : [], at: now };
    moved ||= !was || was.place !== e.place || was.name !== e.name || was.colour !== e.colour;
  }
  usePresence.setState((s) => ({
    cursors: { ...s.cursors, [film]: next },
    ...(moved ? { cursorKeys: { ...s.cursorKeys, [film]: cursorKey(next) } } : {}),
  }));
}

const cursorKey = (all: Record<string, Cursor>) =>
  Object.values(all).map((c) => [c.mac, c.place, c.colour ?? 0, (c.name ?? "").replace(/\s+/g, " ")].join(" ")).join("\n");

/** The cursors of a film at a place, as "cursorKeys" lists them. */
export function cursorsAt(key: string, place: string): { mac: string; colour: number; name: string }[] {
  if (!key) return [];
  return key.split("\n").flatMap((line) => {
    const [mac, at, colour, ...name] = line.split(" ");
    return at === place ? [{ mac: mac!, colour: Number(colour), name: name.join(" ") }] : [];
  });
}

/** The switch as stored; at start a stored "off" is told to the shell's menu. */
export function loadShowCursors(): void {
  const on = getView<boolean>(SHOW_CURSORS_KEY, true) !== false;
  usePresence.setState({ showCursors: on });
  if (!on) void ops.showCursorsMenu(false).catch(() => {});
}

/** Sets the switch; from the page the shell's menu is told too, from the menu it isn't told back. */
export function setShowCursors(on: boolean, fromMenu = false): void {
  usePresence.setState({ showCursors: on });
  setView(SHOW_CURSORS_KEY, on);
  if (!fromMenu) void ops.showCursorsMenu(on).catch(() => {});
}

export const toggleShowCursors = () => setShowCursors(!usePresence.getState().showCursors);

// ---- telling where the user is

let told = "";

/** Where the window is: the film, its active tab and (on a canvas) the place; sent when it changed. */
export function tellHere(film: string | null, tab: HereTab | null, place: string | null): void {
  const said = JSON.stringify([film, tab, place]);
  if (said === told) return;
  told = said;
  usePresence.setState({ own: { film, place } });
  void ops.liveHere(film, tab, place).catch(() => {});
}

/** The canvas tells the place it shows; the film window sends it with the tab. */
export function setPlace(place: string | null): void {
  if (usePresence.getState().canvasPlace !== place) usePresence.setState({ canvasPlace: place });
}

// ---- the user's own cursor

interface Sent {
  film: string;
  place: string | null;
  x: number;
  y: number;
  sel: string[];
}

let lastSent = -Infinity;
let pending: Sent | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

const send = (c: Sent) => {
  lastSent = performance.now();
  void ops.liveCursor(c.film, c.place, c.x, c.y, c.sel).catch(() => {});
};

/**
 * The user's cursor on a canvas: the latest position at most once per 50 ms (the first at once,
 * later ones when the rest of the time has passed); a place of none goes at once and drops the
 * position waiting.
 */
export function sendCursor(film: string, place: string | null, x: number, y: number, sel: string[] = []): void {
  const c = { film, place, x, y, sel };
  if (place === null) {
    clearTimeout(timer);
    timer = undefined;
    pending = null;
    return send(c);
  }
  const wait = lastSent + TIMINGS["cursor-send"] - performance.now();
  if (wait <= 0 && timer === undefined) return send(c);
  pending = c;
  timer ??= setTimeout(() => {
    timer = undefined;
    const p = pending;
    pending = null;
    if (p) send(p);
  }, Math.max(0, wait));
}

/** For tests: forget everything. */
export function resetPresence(): void {
  for (const t of going.values()) clearTimeout(t);
  going.clear();
  clearTimeout(timer);
  timer = undefined;
  pending = null;
  lastSent = -Infinity;
  told = "";
  usePresence.setState({ people: {}, cursors: {}, cursorKeys: {}, showCursors: true, own: { film: null, place: null }, canvasPlace: null });
}
