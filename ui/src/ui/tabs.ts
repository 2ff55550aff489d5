// Tab lists of a film: pure steps the store applies.

export const FILM_TAB = "project";
export const CLOSED_MAX = 20;

export interface Tab {
  sceneId: string;
  liked: boolean;
  canvas?: boolean;
  media?: "video";
}

export interface Tabs {
  tabs: Tab[];
  activeTab: number;
}

export type View = "generate" | "canvas" | "video";

export function tabView(t: Tab | undefined): View {
  return t?.media === "video" ? "video" : t?.canvas ? "canvas" : "generate";
}

export const clamp = (i: number, n: number) => Math.max(0, Math.min(i, n - 1));

/** Whether a scene can have a Video tab: videoHomes null means every scene but the film tab. */
export function canVideo(scene: string, videoHomes: readonly string[] | null): boolean {
  return scene !== FILM_TAB && (videoHomes === null || videoHomes.includes(scene));
}

function aliased(t: Tab, aliases: Record<string, string>, videoHomes: readonly string[] | null): Tab {
  const sceneId = aliases[t.sceneId] ?? t.sceneId;
  const out: Tab = { ...t, sceneId };
  if (out.media === "video" && !canVideo(sceneId, videoHomes)) delete out.media;
  return out;
}

/**
 * The film's tabs after its scenes were listed: aliases applied, tabs of one scene merged (the
 * active one's fields win), tabs of gone scenes dropped, the active tab kept or its left survivor.
 */
export function syncedTabs(
  start: Tabs,
  scenes: readonly string[],
  aliases: Record<string, string>,
  videoHomes: readonly string[] | null,
): Tabs {
  const merged: Tab[] = [];
  let active = -1;
  start.tabs.forEach((raw, i) => {
    const t = aliased(raw, aliases, videoHomes);
    const isActive = i === start.activeTab;
    const j = merged.findIndex((m) => m.sceneId === t.sceneId);
    if (j < 0) {
      merged.push(t);
      if (isActive) active = merged.length - 1;
      return;
    }
    const canvas = Boolean(merged[j]!.canvas || t.canvas);
    merged[j] = isActive ? { ...t } : { ...merged[j]! };
    if (canvas) merged[j]!.canvas = true;
    if (isActive) active = j;
  });
  const exists = (s: string) => s === FILM_TAB || scenes.includes(s);
  const kept = merged.filter((t) => exists(t.sceneId));
  // The first scene, else the Film tab: never a kind folder (the scenes are the video homes).
  const first = videoHomes ? videoHomes[0] : scenes[0];
  if (kept.length === 0) return { tabs: [{ sceneId: first ?? FILM_TAB, liked: false }], activeTab: 0 };
  let activeTab = 0;
  if (active >= 0) {
    const survivor = kept.indexOf(merged[active]!);
    activeTab = survivor >= 0 ? survivor : clamp(merged.slice(0, active).filter((t) => exists(t.sceneId)).length - 1, kept.length);
  }
  return { tabs: kept, activeTab: clamp(activeTab, kept.length) };
}

export function syncedClosed(closed: readonly Tab[], scenes: readonly string[], aliases: Record<string, string>, videoHomes: readonly string[] | null): Tab[] {
  return closed.map((t) => aliased(t, aliases, videoHomes)).filter((t) => t.sceneId === FILM_TAB || scenes.includes(t.sceneId));
}
