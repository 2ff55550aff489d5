import { useRef, useState, type MouseEvent } from "react";
import { ops } from "../commands";
import { cache } from "../cache";
import { SizedPicture } from "../media";
import { composing } from "../shell/guards";
import { userSentence } from "../commands/sentence";
import { confirm, openMenu, sayFailure as fail, type MenuItem } from "../shell/hud";
import { leaving } from "../shell/refusals";
import { useUi } from "../ui";
import { Face } from "./places";
import { bringLine, metaLine, ownerName, type Card } from "./texts";

const reloadCards = () => cache.reload(["project_cards"]);

/** Leaves someone else's film: marked as being left meanwhile, so its context change is no move to Trash. */
export async function leaveFilm(card: Card): Promise<void> {
  leaving.add(card.id);
  try {
    await ops.leaveFilm(card.id);
  } catch (f) {
    leaving.delete(card.id);
    return fail(f);
  }
  cache.set<Card[]>(["project_cards"], (old) => (old ?? []).filter((c) => c.id !== card.id));
  if (useUi.getState().projectId === card.id) useUi.getState().open(null);
  leaving.delete(card.id);
}

function tile() {
  return (
    <div className="tile" aria-hidden="true">
      <span className="tile-icon" />
    </div>
  );
}

function Cover({ cover }: { cover: string[] }) {
  if (cover.length === 0) return <div className="cover empty">Nothing made yet</div>;
  const [big, ...small] = cover;
  return (
    <div className={small.length ? "cover split" : "cover"}>
      <SizedPicture path={big!} className="cover-big" fallback={tile()} />
      {small.length > 0 && (
        <div className="cover-small">
          {small.slice(0, 2).map((p) => (
            <SizedPicture key={p} path={p} fallback={tile()} />
          ))}
        </div>
      )}
    </div>
  );
}

function Name({ card, editing, done }: { card: Card; editing: boolean; done: () => void }) {
  const [value, setValue] = useState(card.name);
  const settled = useRef(false);
  if (!editing) return <span className="card-name">{card.name}</span>;
  const save = () => {
    if (settled.current) return;
    settled.current = true;
    const name = value.trim();
    done();
    if (name && name !== card.name) ops.renameProject(card.id, name).then(reloadCards, fail);
  };
  return (
    <input
      className="card-name"
      autoFocus
      aria-label="Name"
      maxLength={80}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter" && !composing(e.nativeEvent)) save();
        if (e.key === "Escape") {
          settled.current = true;
          done();
        }
      }}
      onBlur={save}
    />
  );
}

function Meta({ card }: { card: Card }) {
  if (card.bring) {
    const line = bringLine(card.bring);
    const act = line.action;
    return (
      <div className="card-meta bring" data-bring={card.bring.state}>
        <span>{line.text}</span>
        {act && (
          <button
            type="button"
            className="small"
            onClick={(e) => {
              e.stopPropagation();
              if (act.command === "bring_one") ops.bringOne(card.id).catch(fail);
              else ops.bringRetry(card.id).catch(() => {});
            }}
          >
            {act.label}
          </button>
        )}
        {line.progress !== undefined && (
          <span className="progress" role="progressbar" aria-valuenow={Math.round(line.progress * 100)}>
            <span style={{ width: `${line.progress * 100}%` }} />
          </span>
        )}
      </div>
    );
  }
  return (
    <div className="card-meta">
      {card.owner && <Face name={ownerName(card.owner)} photo={card.owner.photo_url} size={16} />}
      <span>{metaLine(card)}</span>
    </div>
  );
}

// Without a file manager the person still learns why, and where the film's folder is.
async function notShown(id: string, failure: unknown): Promise<void> {
  const films = (await ops.listProjects().catch(() => [])) as { id: string; dir?: string }[];
  const dir = films.find((f) => f.id === id)?.dir;
  const why = userSentence(failure).replace(/\.$/, "");
  useUi.getState().say(`Couldn't show the project in Files: ${why}.` + (dir ? ` It's in ${dir}` : ""), "error");
}

export function FilmCard({ card }: { card: Card }) {
  const [editing, setEditing] = useState(false);
  const own = !card.owner;
  const open = () => useUi.getState().open(card.id);
  const menu = (x: number, y: number) => {
    const items: MenuItem[] = [{ label: "Open", run: open }];
    if (own) items.push({ label: "Rename", run: () => setEditing(true) });
    items.push({ label: "Show in Files", run: () => void ops.showProjectInFinder(card.id).catch((f) => void notShown(card.id, f)) });
    if (!own) {
      items.push({
        label: "Leave " + card.name + "…",
        danger: true,
        run: async () => {
          if (await confirm({ title: "Leave " + card.name + "?", body: "You'll need to be asked again.", action: "Leave", danger: true })) await leaveFilm(card);
        },
      });
    } else {
      items.push({
        label: "Delete…",
        danger: true,
        disabled: card.making,
        run: async () => {
          if (!(await confirm({ title: "Delete " + card.name + "?", body: "It goes to Trash for 30 days.", action: "Delete", danger: true }))) return;
          try {
            await ops.deleteProject(card.id);
            useUi.getState().say("Deleted " + card.name);
            reloadCards();
          } catch (f) {
            fail(f);
          }
        },
      });
    }
    openMenu(card.name, items, x, y);
  };
  const onOptions = (e: MouseEvent<HTMLButtonElement>) => {
    e.stopPropagation();
    const r = e.currentTarget.getBoundingClientRect();
    menu(r.left, r.bottom + 4);
  };
  return (
    <div
      className="card"
      role="button"
      tabIndex={0}
      data-id={card.id}
      onClick={() => !editing && open()}
      onKeyDown={(e) => e.key === "Enter" && !editing && e.target === e.currentTarget && open()}
      onContextMenu={(e) => (e.preventDefault(), menu(e.clientX, e.clientY))}
    >
      <Cover cover={card.cover} />
      <div className="card-foot">
        <Name key={editing ? "edit" : "show"} card={card} editing={editing} done={() => setEditing(false)} />
        <button type="button" className="quiet options" aria-label={card.name + " options"} onClick={onOptions}>
          ⋯
        </button>
      </div>
      <Meta card={card} />
    </div>
  );
}
