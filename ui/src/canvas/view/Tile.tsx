// A canvas picture shown by the page (drawers, Compare, the player, the line-up): through the
// page's picture component, so it takes a size's address and follows the picture's revisions.
import type { CSSProperties } from "react";
import { SizedPicture } from "../../media";

export function Tile({ img, className, fit, style }: { img: { readonly [field: string]: unknown }; className?: string; fit?: "cover" | "contain"; style?: CSSProperties }) {
  return (
    <SizedPicture
      path={String(img.path ?? "")}
      thumb={typeof img.thumb_path === "string" ? img.thumb_path : null}
      className={className}
      fit={fit}
      style={style}
    />
  );
}
