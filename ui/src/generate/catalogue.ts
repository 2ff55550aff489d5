// The model catalogue both composers read.
import { useRef } from "react";
import { useQuery, useSettingsCount } from "../cache";
import { ops } from "../commands";

/**
 * The model catalogue. A settings change reads it again under a new key; the list before stays
 * until it comes, so a composer keeps its fields (and its prompt the focus and the keys) meanwhile.
 */
export function useCatalogue<T>(): T[] | undefined {
  const n = useSettingsCount();
  const rows = useQuery<T[]>(["models", n], () => ops.listModels()).data;
  const last = useRef(rows);
  if (rows) last.current = rows;
  return rows ?? last.current;
}
