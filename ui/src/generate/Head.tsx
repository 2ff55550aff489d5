import { useState } from "react";
import { Lock, Plus } from "lucide-react";
import { cache } from "../cache";
import { ops } from "../commands";
import { newAsset, useFolders } from "../film/state";
import { assetWord, type Folder } from "../film/texts";
import { sayFailure } from "../shell/hud";

/** Above an asset's batches: where it lives, its line-up of variants, and the ways to add to both. */
export function GenerateHead({ film, scene }: { film: string; scene: string }) {
  const folders = useFolders(film).data ?? [];
  const [adding, setAdding] = useState<"variant" | "asset" | null>(null);
  const asset = folders.find((f) => f.id === scene && f.kind === "asset");
  const kind = asset ? folders.find((f) => f.id === asset.parent_id) : undefined;
  if (!asset || !kind) return null;
  const variants = folders.filter((f) => f.parent_id === asset.id && f.kind === "variant").sort((a, b) => a.position - b.position);
  const word = assetWord(kind);
  const make = async (name: string) => {
    if (adding === "asset") await newAsset(film, kind, name);
    else {
      await ops.createVariant(film, asset.id, name);
      cache.reload(["scenes", film]);
    }
    setAdding(null);
  };
  return (
    <header className="generate-head" aria-label="Lineup">
      <span className="generate-path">
        {kind.code} <span aria-hidden="true">›</span> {asset.code}
      </span>
      <span className="lineup" data-lineup>
        {(variants.length ? variants : [asset]).map((v: Folder) => (
          <span key={v.id} className="lineup-variant" data-folder={v.id}>
            {v.locked_image_id && <Lock size={10} aria-label="Locked" />}
            {v.kind === "variant" ? v.code : "Default"}
          </span>
        ))}
      </span>
      {adding ? (
        <NameField label={adding === "asset" ? "New " + word : "New variant"} onSave={make} onCancel={() => setAdding(null)} />
      ) : (
        <>
          <button type="button" className="quiet" onClick={() => setAdding("variant")}>
            <Plus size={12} aria-hidden="true" /> New variant
          </button>
          <button type="button" className="quiet" onClick={() => setAdding("asset")}>
            <Plus size={12} aria-hidden="true" /> {"New " + word}
          </button>
        </>
      )}
    </header>
  );
}

function NameField({ label, onSave, onCancel }: { label: string; onSave: (name: string) => Promise<void>; onCancel: () => void }) {
  const [text, setText] = useState("");
  return (
    <input
      className="lineup-field"
      autoFocus
      aria-label={label}
      placeholder="Name"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={onCancel}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) {
          e.preventDefault();
          if (text.trim()) void onSave(text.trim()).catch(sayFailure);
          else onCancel();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onCancel();
        }
      }}
    />
  );
}
