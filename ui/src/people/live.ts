// What the app root and the film window start for the people: the presence events, the
// show-cursors switch and its menu, the mention banners and "bell_open"; where the user is.

import { useEffect, useRef } from "react";
import { IN_SHELL } from "../commands";
import { cache, useEvents, useQuery, type AppEvent } from "../cache";
import { takenByDialog } from "../shell/guards";
import { find, WORK } from "../shortcuts";
import type { Tab } from "../ui";
import { BELL_KEY, loadNotifications, MentionBanners, openById, type Notification } from "./bell";
import { loadShowCursors, setShowCursors, takeCursors, takePeople, tellHere, toggleShowCursors, usePresence, type CursorChange, type HerePerson } from "./presence";

/** A window event of the shell (outside it, a DOM event of the same name with the payload as detail). */
function onShellEvent(name: string, handler: (payload: unknown) => void): () => void {
  if (IN_SHELL) return window.quorvellaShell!.listen(name, handler);
  const h = (e: Event) => handler((e as CustomEvent).detail);
  window.addEventListener(name, h);
  return () => window.removeEventListener(name, h);
}

/** Started with the app root. */
export function usePeopleRoot(): void {
  useEffect(() => {
    loadShowCursors();
    const off = onShellEvent("show-cursors", (on) => setShowCursors(on !== false, true));
    const onKey = (e: KeyboardEvent) => {
      if (takenByDialog(e) || find(WORK, e)?.id !== "cursors") return;
      e.preventDefault();
      toggleShowCursors();
    };
    window.addEventListener("keydown", onKey);
    return () => (off(), window.removeEventListener("keydown", onKey));
  }, []);

  useEvents((e: AppEvent) => {
    const film = typeof e.project_id === "string" ? e.project_id : null;
    if (e.type === "people_here" && film && Array.isArray(e.people)) takePeople(film, e.people as HerePerson[]);
    else if (e.type === "cursors" && film && Array.isArray(e.cursors)) takeCursors(film, e.cursors as CursorChange[]);
    else if (e.type === "bell_open" && typeof e.id === "string") void openById(e.id);
  });

  const bell = useQuery<Notification[]>(BELL_KEY, loadNotifications);
  const banners = useRef<MentionBanners>();
  banners.current ??= new MentionBanners(() => cache.peek<Notification[]>(BELL_KEY));
  useEffect(() => banners.current!.take(bell.data), [bell.data]);
  useEffect(() => () => banners.current?.stop(), []);
}

/** The film window tells where the user is on every change of the film, tab or canvas place, and that they left when it closes. */
export function useLiveHere(film: string, tab: Tab | undefined, canvas: boolean, label: string): void {
  const place = usePresence((s) => s.canvasPlace);
  const wire = tab ? { id: tab.sceneId, media: tab.media ?? "images", canvas, label } : null;
  const said = JSON.stringify([film, wire, canvas ? place : null]);
  useEffect(() => {
    tellHere(film, wire, canvas ? place : null);
  }, [said]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => tellHere(null, null, null), []);
}
