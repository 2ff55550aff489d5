import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { QueryCache, type Fetch, type Shown } from "./cache";
import type { Key } from "./reloads";

export { QueryCache, retryDelay, EVICT_AFTER } from "./cache";
export type { Fetch, Shown, Callback } from "./cache";
export { listen, useEvents, gapDetector } from "./events";
export type { AppEvent, Handler, Source } from "./events";
export { reloadsFor } from "./reloads";
export type { Key, Reload } from "./reloads";
export { ScenePages, PAGE_SIZE, notesKey, openNotes } from "./pages";

/** The page's one cache. */
export const cache = new QueryCache();

export interface Query<T> extends Shown<T> {
  reload: () => void;
  set: (value: T | ((old: T | undefined) => T)) => void;
}

/** A screen's view of one key: fetched on mount, kept current by the events. */
export function useQuery<T>(key: Key, fetch: Fetch<T>, c: QueryCache = cache): Query<T> {
  const text = JSON.stringify(key);
  const stableKey = useMemo(() => key, [text]); // eslint-disable-line react-hooks/exhaustive-deps
  const [shown, setShown] = useState<Shown<T>>(() => ({ data: c.peek<T>(stableKey), loaded: c.peek(stableKey) !== undefined }));
  useEffect(() => {
    setShown({ data: c.peek<T>(stableKey), loaded: c.peek(stableKey) !== undefined });
    return c.subscribe<T>(stableKey, fetch, setShown);
    // The fetch of the latest render is taken at subscription; a new key subscribes again.
  }, [c, stableKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const reload = useCallback(() => c.reload(stableKey), [c, stableKey]);
  const set = useCallback((v: T | ((old: T | undefined) => T)) => c.set(stableKey, v), [c, stableKey]);
  return { ...shown, reload, set };
}

/** The settings counter that keys such as ["models", n] carry. */
export function useSettingsCount(c: QueryCache = cache): number {
  return useSyncExternalStore(
    (cb) => c.watchSettings(cb),
    () => c.settingsCount,
  );
}
