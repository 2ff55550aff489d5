import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { backend, ops } from "../commands";
import { useQuery } from "../cache";
import { followMediaReady, installBrokenPictures, SizedPicture } from "../media";
import { ShortcutSheet, WORK, find } from "../shortcuts";
import { installTokens } from "../ui";
import { flushOnLeave, loadView } from "../view";

// Outside the shell the mock back end starts loading at once.
void backend();

interface Card {
  id: string;
  name: string;
  cover: string[];
}
interface Places {
  list: { id: string; name: string }[];
  current: string | null;
}

// The first screen until the home screen and the canvas arrive: the films of the current place,
// and the shortcuts sheet on ⌘/.
function Films() {
  const cards = useQuery<Card[]>(["project_cards"], () => ops.projectCards());
  const places = useQuery<Places>(["workspaces"], () => ops.workspaces());
  const [sheet, setSheet] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => find(WORK, e)?.id === "shortcuts" && (e.preventDefault(), setSheet(true));
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const place = places.data?.list.find((w) => w.id === places.data?.current)?.name;
  return (
    <main data-loaded={cards.loaded && places.loaded ? "yes" : "no"}>
      <h1>{place ?? "Films"}</h1>
      <ul>
        {(cards.data ?? []).map((c) => (
          <li key={c.id}>
            {c.cover[0] && <SizedPicture path={c.cover[0]} style={{ width: 120, height: 80 }} />}
            <span>{c.name}</span>
          </li>
        ))}
      </ul>
      {sheet && <ShortcutSheet onClose={() => setSheet(false)} />}
    </main>
  );
}

async function start() {
  installTokens();
  await loadView();
  flushOnLeave();
  installBrokenPictures();
  void followMediaReady();
  createRoot(document.getElementById("root")!).render(<Films />);
}
void start();
