import { activeTab, useUi } from "../ui";
import { Batches } from "./Batches";
import { Composer } from "./Composer";
import { GenerateHead } from "./Head";
import "./generate.css";

/** The Generate view of a scene or asset: its batches, and the composer under them. */
export function Generate({ film, scene }: { film: string; scene: string | null }) {
  const liked = useUi((s) => activeTab(s)?.liked ?? false);
  return (
    <div className="generate" data-generate>
      {scene && <GenerateHead film={film} scene={scene} />}
      {scene ? <Batches film={film} scene={scene} liked={liked} /> : <div className="batches-wrap" />}
      <Composer film={film} scene={scene} />
    </div>
  );
}
