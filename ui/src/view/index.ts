import { ops } from "../commands";

// The window's remembered layout: read once from the core, written back in debounced patches.
const values = new Map<string, unknown>();
const pending = new Set<string>();
const versions = new Map<string, number>();
// Values the core would refuse: kept in memory only, so they never block the other keys.
const unsaved = new Set<string>();
let timer: ReturnType<typeof setTimeout> | undefined;

export const FLUSH_AFTER = 400;
export const LOAD_LIMIT = 1_500;
export const MIGRATED = "memory.migrated";
const KEY_MAX = 200;
const VALUE_MAX = 4096;

const bytes = (text: string) => new TextEncoder().encode(text).length;

export function getView<T>(key: string, fallback: T): T {
  return values.has(key) ? (values.get(key) as T) : fallback;
}

function fits(key: string, value: unknown): boolean {
  if (bytes(key) <= KEY_MAX && (value === null || bytes(JSON.stringify(value) ?? "null") <= VALUE_MAX)) {
    unsaved.delete(key);
    return true;
  }
  if (!unsaved.has(key)) console.warn(`view: ${key.slice(0, 80)} is too big to remember; it stays for this session only`);
  unsaved.add(key);
  return false;
}

export function setView(key: string, value: unknown): void {
  values.set(key, value);
  versions.set(key, (versions.get(key) ?? 0) + 1);
  if (fits(key, value)) pending.add(key);
  else pending.delete(key);
  clearTimeout(timer);
  timer = setTimeout(() => void flushView().catch(() => {}), FLUSH_AFTER);
}

/** Sends every pending key in one patch; keys not changed again meanwhile are pending again after a failure. */
export async function flushView(): Promise<void> {
  clearTimeout(timer);
  timer = undefined;
  if (pending.size === 0) return;
  const sent = new Map([...pending].map((k) => [k, versions.get(k) ?? 0]));
  const patch = Object.fromEntries([...pending].map((k) => [k, values.has(k) ? values.get(k) : null]));
  pending.clear();
  try {
    await ops.patchViewState(patch);
  } catch (failure) {
    for (const [k, v] of sent) if ((versions.get(k) ?? 0) === v && !pending.has(k) && !unsaved.has(k)) pending.add(k);
    throw failure;
  }
}

/** Removes a key (sent as null). */
export function forgetView(key: string): void {
  values.delete(key);
  setView(key, null);
  values.delete(key);
}

function migrate(storage: Storage): void {
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key === null || !key.startsWith("quorvella.") || values.has(key)) continue;
    const raw = storage.getItem(key) ?? "";
    let value: unknown;
    try {
      value = JSON.parse(raw);
    } catch {
      value = raw;
    }
    setView(key, value);
  }
  setView(MIGRATED, true);
}

/**
 * Reads the view state at start, giving up after 1.5 s (then everything starts at its defaults
 * and nothing is copied); the first time, copies older web-view storage into it once.
 */
export async function loadView(storage: Storage | undefined = globalThis.localStorage): Promise<boolean> {
  let limit: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((done) => (limit = setTimeout(() => done(undefined), LOAD_LIMIT)));
  const read = ops.getViewState().then(
    (v: unknown) => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {}),
    () => undefined,
  );
  const loaded = await Promise.race([read, late]);
  clearTimeout(limit);
  if (!loaded) return false;
  for (const [k, v] of Object.entries(loaded)) if (!values.has(k)) values.set(k, v);
  if (values.get(MIGRATED) !== true && storage) {
    migrate(storage);
    await flushView().catch(() => {});
  }
  return true;
}

/** Flushes on window blur, page hide and a hidden document. */
export function flushOnLeave(target: Window = window): () => void {
  const flush = () => void flushView().catch(() => {});
  const hidden = () => target.document.visibilityState === "hidden" && flush();
  target.addEventListener("blur", flush);
  target.addEventListener("pagehide", flush);
  target.document.addEventListener("visibilitychange", hidden);
  return () => {
    target.removeEventListener("blur", flush);
    target.removeEventListener("pagehide", flush);
    target.document.removeEventListener("visibilitychange", hidden);
  };
}
