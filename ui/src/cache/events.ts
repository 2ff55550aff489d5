import { useEffect, useRef } from "react";
import { backend } from "../commands/backend";

/** An event of the core: tagged by type, numbered by a running seq. */
export interface AppEvent {
  type: string;
  seq?: number;
  project_id?: string;
  [field: string]: unknown;
}

export type Handler = (event: AppEvent) => void;
export type Source = (handler: (event: unknown) => void) => Promise<() => void>;

const fromBackend: Source = async (handler) => (await backend()).listen(handler);

/**
 * Wraps a handler so that a skipped number is announced first as a synthetic "resync" with the
 * new seq. Each wrapped handler keeps its own last number.
 */
export function gapDetector(handler: Handler): (event: unknown) => void {
  let last: number | undefined;
  return (raw) => {
    if (raw === null || typeof raw !== "object") return;
    const event = raw as AppEvent;
    if (typeof event.seq === "number") {
      if (last !== undefined && event.seq !== last + 1 && event.type !== "resync") {
        handler({ type: "resync", seq: event.seq });
      }
      last = event.seq;
    }
    handler(event);
  };
}

/** Subscribes to the core's events through the gap detector; answers the unsubscribe. */
export function listen(handler: Handler, source: Source = fromBackend): Promise<() => void> {
  return source(gapDetector(handler));
}

export const RESYNC_DELAY = 100;

/**
 * Every event but "resync" to the handler; on "resync", onResync once, 100 ms later, however
 * many resyncs arrive meanwhile.
 */
export function useEvents(handler: Handler, onResync?: () => void, source?: Source): void {
  const latest = useRef({ handler, onResync });
  latest.current = { handler, onResync };
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stop: (() => void) | undefined;
    let gone = false;
    listen((event) => {
      if (event.type !== "resync") return latest.current.handler(event);
      timer ??= setTimeout(() => {
        timer = undefined;
        latest.current.onResync?.();
      }, RESYNC_DELAY);
    }, source).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      (failure) => console.warn("Couldn't listen to events:", failure),
    );
    return () => {
      gone = true;
      clearTimeout(timer);
      stop?.();
    };
  }, [source]);
}
