import { listen as listenEvents, type AppEvent, type Source } from "./events";
import { reloadsFor, type Key } from "./reloads";

export type Fetch<T = unknown> = () => Promise<T>;
export interface Shown<T = unknown> {
  data: T | undefined;
  loaded: boolean;
}
export type Callback<T = unknown> = (shown: Shown<T>) => void;

type Timer = ReturnType<typeof setTimeout>;

interface Entry {
  key: Key;
  value: unknown;
  text: string | undefined;
  loaded: boolean;
  fetch: Fetch;
  inflight: Promise<void> | undefined;
  again: boolean;
  issued: number;
  shown: number;
  tries: number;
  subscribers: Set<Callback>;
  retry: Timer | undefined;
  soon: Timer | undefined;
  evict: Timer | undefined;
}

export const EVICT_AFTER = 60_000;
export const RESYNC_AFTER = 100;

export function retryDelay(tries: number): number {
  return Math.min(15_000, 1_000 * 2 ** tries);
}

function keyText(key: Key): string {
  return JSON.stringify(key);
}

function under(key: Key, prefix: Key): boolean {
  return prefix.length <= key.length && prefix.every((p, i) => keyText([p]) === keyText([key[i]]));
}

/** What the page has read from the core, one entry per key, reloaded by the core's events. */
export class QueryCache {
  private readonly entries = new Map<string, Entry>();
  private listening: "no" | "pending" | "yes" = "no";
  private resync: Timer | undefined;
  private settings = 0;
  private readonly settingsWatchers = new Set<() => void>();

  constructor(private readonly source?: Source) {}

  /** Goes up on every "settings_changed", so keys that depend on settings are made afresh. */
  get settingsCount(): number {
    return this.settings;
  }

  watchSettings(watcher: () => void): () => void {
    this.settingsWatchers.add(watcher);
    return () => this.settingsWatchers.delete(watcher);
  }

  subscribe<T>(key: Key, fetch: Fetch<T>, callback: Callback<T>): () => void {
    const text = keyText(key);
    let e = this.entries.get(text);
    if (!e) {
      e = {
        key,
        value: undefined,
        text: undefined,
        loaded: false,
        fetch,
        inflight: undefined,
        again: false,
        issued: 0,
        shown: 0,
        tries: 0,
        subscribers: new Set(),
        retry: undefined,
        soon: undefined,
        evict: undefined,
      };
      this.entries.set(text, e);
    }
    const entry = e;
    entry.fetch = fetch;
    clearTimeout(entry.evict);
    entry.evict = undefined;
    const cb = callback as Callback;
    entry.subscribers.add(cb);
    this.install();
    if (entry.loaded) cb({ data: entry.value, loaded: true });
    void this.fetch(entry);
    return () => this.leave(entry, cb);
  }

  peek<T = unknown>(key: Key): T | undefined {
    const e = this.entries.get(keyText(key));
    return e?.loaded ? (e.value as T) : undefined;
  }

  reload(key: Key, delay = 0): void {
    const e = this.entries.get(keyText(key));
    if (e) this.reloadEntry(e, delay);
  }

  reloadPrefix(prefix: Key, delay = 0): void {
    for (const e of this.entries.values()) if (under(e.key, prefix)) this.reloadEntry(e, delay);
  }

  /** A local write: shown at once; a fetch that started before it is dropped when it answers. */
  set<T>(key: Key, value: T | ((old: T | undefined) => T)): void {
    const e = this.entries.get(keyText(key));
    if (!e) return;
    const next = typeof value === "function" ? (value as (old: T | undefined) => T)(e.value as T | undefined) : value;
    e.issued += 1;
    e.shown = e.issued;
    this.show(e, next);
  }

  /** Changes every loaded entry under the prefix at once; the answer undoes it and reloads. */
  patchPrefix<T>(prefix: Key, change: (old: T) => T): () => void {
    const olds: [Key, unknown][] = [];
    for (const e of this.entries.values()) {
      if (!e.loaded || !under(e.key, prefix)) continue;
      olds.push([e.key, e.value]);
      this.set(e.key, change(e.value as T));
    }
    return () => {
      for (const [key, old] of olds) {
        this.set(key, old);
        this.reload(key);
      }
    };
  }

  private reloadEntry(e: Entry, delay: number): void {
    if (e.subscribers.size === 0) return;
    if (delay <= 0) {
      void this.fetch(e);
      return;
    }
    e.soon ??= setTimeout(() => {
      e.soon = undefined;
      if (e.subscribers.size > 0) void this.fetch(e);
    }, delay);
  }

  private fetch(e: Entry): Promise<void> {
    if (e.inflight) {
      e.again = true;
      return e.inflight;
    }
    clearTimeout(e.retry);
    e.retry = undefined;
    const n = ++e.issued;
    const run = (async () => {
      try {
        const value = await e.fetch();
        if (n > e.shown) {
          e.shown = n;
          e.tries = 0;
          this.show(e, value);
        }
      } catch {
        console.warn("Couldn't load " + String(e.key[0]) + "; keeping what's shown.");
        if (!e.loaded && e.subscribers.size > 0) {
          e.retry = setTimeout(() => {
            e.retry = undefined;
            void this.fetch(e);
          }, retryDelay(e.tries));
          e.tries += 1;
        }
      }
      e.inflight = undefined;
      if (e.again) {
        e.again = false;
        if (e.subscribers.size > 0) void this.fetch(e);
      }
    })();
    e.inflight = run;
    return run;
  }

  private show(e: Entry, value: unknown): void {
    const text = JSON.stringify(value);
    if (e.loaded && text === e.text) return;
    e.value = value;
    e.text = text;
    e.loaded = true;
    for (const cb of [...e.subscribers]) cb({ data: value, loaded: true });
  }

  private leave(e: Entry, cb: Callback): void {
    e.subscribers.delete(cb);
    if (e.subscribers.size > 0) return;
    clearTimeout(e.retry);
    clearTimeout(e.soon);
    e.retry = e.soon = undefined;
    clearTimeout(e.evict);
    e.evict = setTimeout(() => {
      if (e.subscribers.size === 0 && this.entries.get(keyText(e.key)) === e) this.entries.delete(keyText(e.key));
    }, EVICT_AFTER);
  }

  private install(): void {
    if (this.listening !== "no") return;
    this.listening = "pending";
    listenEvents((event) => this.onEvent(event), this.source).then(
      () => (this.listening = "yes"),
      (failure) => {
        this.listening = "no";
        console.warn("Couldn't listen to events:", failure);
      },
    );
  }

  private onEvent(event: AppEvent): void {
    if (event.type === "settings_changed") {
      this.settings += 1;
      for (const w of [...this.settingsWatchers]) w();
    }
    if (event.type === "resync") {
      this.resync ??= setTimeout(() => {
        this.resync = undefined;
        this.reloadPrefix([], 0);
      }, RESYNC_AFTER);
      return;
    }
    for (const [prefix, delay] of reloadsFor(event)) this.reloadPrefix(prefix, delay);
  }
}
