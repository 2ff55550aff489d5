import { useEffect, useState } from "react";
import { ops } from "../commands";
import { cache, useEvents, type AppEvent } from "../cache";
import { Home } from "../home/Home";
import { usePeopleRoot } from "../people";
import type { Card } from "../home/texts";
import { APP, find, ShortcutSheet, WORK } from "../shortcuts";
import { activeView, useUi } from "../ui";
import { takenByDialog } from "./guards";
import { ConfirmHost, MenuHost, ToastHost } from "./hud";
import { FilmWindow, Settings, WARM_PLACES_AFTER, warmPlaces } from "./places";
import { ended, keepRefusal, leaving, markRefused, takeRefusal, useKeptRefusals } from "./refusals";
import { Tooltips } from "./Tooltips";
import { startUpdateNotices } from "./updates";

export interface Project {
  id: string;
  name: string;
}

const say = (text: string, kind: "info" | "error" = "info") => useUi.getState().say(text, kind);

let noticesStarted = false;

/** The app once signed in: the film window or home, and the layers above them. */
export function AppRoot({ fade }: { fade: boolean }) {
  const film = useUi((s) => s.projectId);
  const panel = useUi((s) => s.panel);
  const toast = useUi((s) => s.toasts.current);
  const [films, setFilms] = useState<Project[] | undefined>(undefined);
  const [sheet, setSheet] = useState(false);
  const kept = useKeptRefusals();
  usePeopleRoot();

  useEffect(() => {
    if (noticesStarted) return;
    noticesStarted = true;
    void startUpdateNotices();
  }, []);

  useEffect(() => {
    const warm = setTimeout(warmPlaces, WARM_PLACES_AFTER);
    return () => clearTimeout(warm);
  }, []);

  useEffect(() => {
    let gone = false;
    ops.listProjects().then(
      (list: Project[]) => !gone && setFilms(list),
      () => {},
    );
    if (film) {
      ops.bringOpened(film).then(
        (id: unknown) => typeof id === "string" && id !== film && useUi.getState().projectId === film && useUi.getState().open(id),
        () => {},
      );
    }
    return () => {
      gone = true;
      // Left for home, or signed out: the core keeps a film the window shows from being forked
      // under it, so a film the account already had comes in as a copy only once it hears this.
      const now = useUi.getState().projectId;
      if (film && (now === null || now === film)) ops.bringOpened(null).catch(() => {});
    };
  }, [film]);

  const nameOf = (id: string): string | undefined =>
    films?.find((f) => f.id === id)?.name ?? cache.peek<Card[]>(["project_cards"])?.find((c) => c.id === id)?.name;

  useEvents((e: AppEvent) => {
    const id = typeof e.project_id === "string" && e.project_id ? e.project_id : null;
    const open = useUi.getState().projectId;
    if (e.type === "change_refused") {
      const text = typeof e.text === "string" ? e.text : "";
      if (id !== null && id !== open) return keepRefusal(id, text);
      markRefused(Array.isArray(e.ids) ? e.ids.filter((x): x is string => typeof x === "string") : []);
      return say(text, "error");
    }
    if (e.type === "access_ended" && id) {
      ended.add(id);
      const name = typeof e.name === "string" ? e.name : (nameOf(id) ?? "The project");
      setFilms((l) => l?.filter((f) => f.id !== id));
      cache.set<Card[]>(["project_cards"], (old) => (old ?? []).filter((c) => c.id !== id));
      if (open === id) useUi.getState().open(null);
      return say(name + " is no longer shared with you.");
    }
    if (e.type === "project_context_changed" && id && id === open && !ended.has(id) && !leaving.has(id)) {
      const card = cache.peek<Card[]>(["project_cards"])?.find((c) => c.id === id);
      if (card?.bring && card.bring.state !== "here") return;
      const name = nameOf(id);
      ops.listProjects().then(
        (list: Project[]) => {
          setFilms(list);
          if (useUi.getState().projectId !== id || list.some((f) => f.id === id)) return;
          useUi.getState().open(null);
          say((name ?? "The project") + " was moved to Trash.");
        },
        () => {},
      );
    }
  }, () => ops.listProjects().then(setFilms, () => {}));

  // A kept refusal shows once nothing else is shown: the open film's, or on home the oldest, with its name.
  useEffect(() => {
    if (toast) return;
    const r = takeRefusal(film);
    if (!r) return;
    say(film ? r.text : `${nameOf(r.film) ?? "The project"}: ${r.text}`, "error");
  }, [toast, film, kept]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (takenByDialog(e) && !sheet) return;
      if (find(APP, e)?.id === "settings") {
        e.preventDefault();
        useUi.getState().setPanel("setup");
      } else if (!sheet && find(WORK, e)?.id === "shortcuts") {
        // The sheet lists the canvas's keys: it opens over a canvas only.
        const ui = useUi.getState();
        if (!ui.projectId || activeView(ui) !== "canvas") return;
        e.preventDefault();
        setSheet(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [sheet]);

  const openFilm = film ? films?.find((f) => f.id === film) : undefined;
  return (
    <div data-gate="app" className={fade ? "app fade-in" : "app"}>
      {openFilm ? <FilmWindow name={openFilm.name} /> : <Home />}
      {panel === "setup" && <Settings />}
      <ToastHost />
      <MenuHost />
      <ConfirmHost />
      <Tooltips />
      {sheet && <ShortcutSheet onClose={() => setSheet(false)} />}
    </div>
  );
}
