import { useSyncExternalStore } from "react";

/** One value kept outside React with its watchers; `use` re-renders a component on each change. */
export function slot<T>(initial: T) {
  let value = initial;
  const watchers = new Set<() => void>();
  /** Calls `cb` on each change until the answered remover is called. */
  const watch = (cb: () => void): (() => void) => {
    watchers.add(cb);
    return () => void watchers.delete(cb);
  };
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const w of [...watchers]) w();
    },
    watch,
    use: () => useSyncExternalStore(watch, () => value),
  };
}
