import { useEffect, useState } from "react";
import { ops } from "../commands";
import { cache, useQuery } from "../cache";
import { dragWindow } from "../files";
import { useAccount } from "../shell/account";
import { AccountButton, askAtStartOnce } from "../account";
import { composing } from "../shell/guards";
import { sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import { Bell, PeopleDialog } from "../people";
import { FilmGrid } from "./Grid";
import { mayAddFilms, NewWorkspace, PlaceHeading, type Places, type Workspace } from "./places";
import type { Card } from "./texts";
import { TrashDialog, type TrashRow } from "./Trash";

function Header() {
  return (
    <header className="drag-bar" onMouseDown={(e) => e.target === e.currentTarget && dragWindow()}>
      <span className="title">Quorvella</span>
      <span className="header-end">
        <Bell align="end" />
        <AccountButton placement="home" />
      </span>
    </header>
  );
}

function NewFilm({ canClose, onClose }: { canClose: boolean; onClose: () => void }) {
  const [name, setName] = useState("");
  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    try {
      const film = (await ops.createProject(trimmed)) as { id: string };
      setName("");
      onClose();
      if (cache.peek<Places>(["workspaces"])?.on) cache.reload(["workspaces"]);
      cache.reload(["project_cards"]);
      useUi.getState().open(film.id);
    } catch (f) {
      sayFailure(f);
    }
  };
  return (
    <form className="new-film" onSubmit={(e) => e.preventDefault()}>
      <input
        autoFocus
        dir="auto"
        maxLength={80}
        placeholder="Name the film"
        aria-label="Name the film"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !composing(e.nativeEvent)) void create();
          if (e.key === "Escape" && canClose) onClose();
        }}
      />
      <button type="button" className="primary" disabled={!name.trim()} onClick={() => void create()}>
        Create
      </button>
    </form>
  );
}

/** With no film open: the films of the current place, its switcher, the Trash and a new film. */
export function Home() {
  const places = useQuery<Places>(["workspaces"], () => ops.workspaces());
  const cards = useQuery<Card[]>(["project_cards"], () => ops.projectCards());
  const account = useAccount();
  const [asked, setAsked] = useState(false);
  const [trash, setTrash] = useState(false);
  const [workspace, setWorkspace] = useState(false);
  const [people, setPeople] = useState<Workspace | null>(null);
  const mayAdd = mayAddFilms(places.data);
  const list = cards.data ?? [];
  const empty = cards.loaded && list.length === 0;
  const you = account?.user ? { name: account.user.name, photo: account.user.photo } : undefined;
  const signedIn = account?.phase === "signed_in";
  useEffect(() => {
    if (signedIn) void askAtStartOnce();
  }, [signedIn]);
  return (
    <main className="home" data-screen="home" data-loaded={cards.loaded && places.loaded ? "yes" : "no"}>
      <Header />
      <div className="home-top">
        {places.data && <PlaceHeading places={places.data} you={you} onNewWorkspace={() => setWorkspace(true)} onPeople={setPeople} />}
        <span className="home-buttons">
          <button type="button" className="quiet" onClick={() => setTrash(true)}>
            Trash
          </button>
          {mayAdd && (
            <button type="button" className="primary" onClick={() => setAsked(true)}>
              New project
            </button>
          )}
        </span>
      </div>
      {mayAdd && (asked || empty) && <NewFilm canClose={!empty} onClose={() => setAsked(false)} />}
      <FilmGrid cards={list} />
      {trash && (
        <TrashDialog
          load={() => ops.projectTrash() as Promise<TrashRow[]>}
          restore={async (row) => {
            await ops.restoreProject(row.id);
            cache.reload(["project_cards"]);
          }}
          onClose={() => setTrash(false)}
        />
      )}
      {workspace && <NewWorkspace onClose={() => setWorkspace(false)} />}
      {people && <PeopleDialog workspace={people.id} name={people.name} onClose={() => setPeople(null)} />}
    </main>
  );
}
