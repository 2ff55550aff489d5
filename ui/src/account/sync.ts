// The sync status, one value for the whole page: read when a screen first needs it, replaced by
// every "sync_status" event and read again after a "resync".

import { useEffect, useRef, useState } from "react";
import { ops } from "../commands";
import { listen, type AppEvent } from "../cache";
import { slot } from "../shell/slot";
import { useAccount } from "../shell/account";
import { gateFor, GATE_TEXT_AFTER, saveState, type GenerationGate, type SyncStatus } from "./texts";

const status = slot<SyncStatus | undefined>(undefined);
// Raised by every event, so a read that started before one never overwrites it.
let heard = 0;
let following = false;

function fromAnswer(raw: unknown): SyncStatus | undefined {
  if (!raw || typeof raw !== "object") return undefined;
  const r = raw as Record<string, unknown>;
  if (typeof r.state !== "string") return undefined;
  const pending = typeof r.pending === "number" && Number.isFinite(r.pending) ? r.pending : 0;
  const projects = Array.isArray(r.projects) ? r.projects.filter((p): p is string => typeof p === "string") : [];
  return { state: r.state, pending, projects };
}

async function readSync(): Promise<void> {
  const at = heard;
  try {
    const next = fromAnswer(await ops.syncStatus());
    if (next && at === heard) status.set(next);
  } catch (failure) {
    console.warn("Couldn't read the sync status:", failure);
  }
}

function onEvent(e: AppEvent): void {
  if (e.type === "sync_status") {
    const next = fromAnswer(e);
    if (!next) return;
    heard += 1;
    status.set(next);
  } else if (e.type === "resync") {
    void readSync();
  }
}

/** Starts following the status, once for the page. */
export function followSync(): void {
  if (following) return;
  following = true;
  listen(onEvent).catch((failure) => console.warn("Couldn't listen for the sync status:", failure));
  void readSync();
}

export function useSync(): SyncStatus | undefined {
  useEffect(followSync, []);
  return status.use();
}

/** Sends "sync_poke" whenever the window gains focus; answers the remover. */
export function pokeOnFocus(target: Window = window): () => void {
  const poke = () => void ops.syncPoke().catch(() => {});
  target.addEventListener("focus", poke);
  return () => target.removeEventListener("focus", poke);
}

/** Resolves true once `film` has no unsent changes, false if it still has some after `most` ms. */
export function filmSaved(film: string, most: number): Promise<boolean> {
  const saved = () => !status.get()?.projects.includes(film);
  if (saved()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (ok: boolean) => {
      stop();
      clearTimeout(timer);
      resolve(ok);
    };
    const stop = status.watch(() => saved() && done(true));
    const timer = setTimeout(() => done(false), most);
  });
}

/** Generation in `film` waits while its changes are unsent; the saving text shows after 300 ms of waiting. */
export function useGenerationGate(film: string): GenerationGate {
  const sync = useSync();
  const account = useAccount();
  const waits = !!sync?.projects.includes(film);
  const since = useRef<number | null>(null);
  const [, tick] = useState(0);
  if (!waits) since.current = null;
  else since.current ??= Date.now();
  useEffect(() => {
    if (!waits) return;
    const left = GATE_TEXT_AFTER - (Date.now() - (since.current ?? Date.now()));
    if (left <= 0) return;
    const t = setTimeout(() => tick((n) => n + 1), left);
    return () => clearTimeout(t);
  }, [waits, film]);
  return gateFor(film, sync, saveState(sync, account), since.current === null ? 0 : Date.now() - since.current);
}

/** The composers' name for the gate (a hook: call it while rendering). */
export const generationGate = useGenerationGate;
