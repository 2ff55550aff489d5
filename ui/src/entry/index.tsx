import { createRoot } from "react-dom/client";
import { backend, ops } from "../commands";
import { useQuery } from "../cache";

// Outside the shell the mock back end starts loading at once.
void backend();

interface Card {
  id: string;
  name: string;
  scene_count: number;
}
interface Places {
  on: boolean;
  list: { id: string; name: string }[];
  current: string | null;
}

// The first screen until the home screen arrives: the films of the current place.
function Films() {
  const cards = useQuery<Card[]>(["project_cards"], () => ops.projectCards());
  const places = useQuery<Places>(["workspaces"], () => ops.workspaces());
  const place = places.data?.list.find((w) => w.id === places.data?.current)?.name;
  return (
    <main data-loaded={cards.loaded && places.loaded ? "yes" : "no"}>
      <h1>{place ?? "Films"}</h1>
      <ul>
        {(cards.data ?? []).map((c) => (
          <li key={c.id}>{c.name}</li>
        ))}
      </ul>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Films />);
