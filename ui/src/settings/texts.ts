// Settings' words and the shapes of what it reads.

export const PROVIDERS = ["anthropic", "openai", "google", "openrouter"] as const;
const NAMES: Record<string, string> = { openai: "OpenAI", anthropic: "Anthropic", google: "Gemini", openrouter: "OpenRouter" };
export const providerName = (p: string) => NAMES[p] ?? p;
const article = (p: string) => (p === "google" ? "a" : "an");
/** Gemini's model when it is listed. */
export const GEMINI_DEFAULT = "gemini-3.8-flash";

export interface ModelInfo {
  id: string;
  name?: string;
  input?: string[];
}
export interface UsageRow {
  provider: string;
  model: string;
  job: string;
  estimated_usd: number;
}
export interface AssistantModels {
  hasKey: boolean;
  keychainRefused: boolean;
  modelId: string;
  models: unknown;
  provider: string;
  usage: { budgetUsd: number; rows: UsageRow[]; usedUsd: number };
}
export interface Routing {
  studio?: { providers?: { id: string; ready: boolean }[]; active?: string | null };
  labels?: Record<string, string>;
  [key: string]: unknown;
}

/** The studio's providers that are ready, from the routing settings; none when they don't read as a list. */
export function readyProviders(routing: Routing | null): { id: string; ready: boolean }[] {
  const providers: unknown = routing?.studio?.providers;
  if (!Array.isArray(providers)) return [];
  return providers.filter((p): p is { id: string; ready: boolean } => !!p && typeof p === "object" && typeof p.id === "string" && p.ready === true);
}

/** A provider's models that take pictures, from the agent host's list. */
export function pictureModels(models: unknown, provider: string): ModelInfo[] {
  if (!Array.isArray(models)) return [];
  const entry = models.find((p) => p && typeof p === "object" && (p as { provider?: unknown }).provider === provider) as { models?: unknown } | undefined;
  const list = Array.isArray(entry?.models) ? (entry!.models as ModelInfo[]) : [];
  return list.filter((m) => m && typeof m.id === "string" && (!Array.isArray(m.input) || m.input.includes("image")));
}

/** The model chosen with a provider: Gemini's default when listed, else the first that takes pictures. */
export function preferredModel(models: unknown, provider: string): string | null {
  const list = pictureModels(models, provider);
  if (provider === "google" && list.some((m) => m.id === GEMINI_DEFAULT)) return GEMINI_DEFAULT;
  return list[0]?.id ?? null;
}

export function keyStatus(m: Pick<AssistantModels, "provider" | "modelId" | "hasKey" | "keychainRefused">): string {
  const name = providerName(m.provider);
  if (m.keychainRefused) return `The keyring didn't let Quorvella read the ${name} API key. Allow access, then restart the app or save the key again.`;
  if (m.hasKey) return `${name} API key saved in the keyring.`;
  return `Add ${article(m.provider)} ${name} API key to use ${m.modelId}. The assistant will explain this if you try to send before adding one.`;
}

export function usageLine(u: { budgetUsd: number; usedUsd: number }): string {
  const limit = u.budgetUsd > 0 ? ` of $${u.budgetUsd.toFixed(2)} limit` : " (no limit)";
  return `Estimated API use this month: $${u.usedUsd.toFixed(3)}${limit}.`;
}

/** A model as the list names it: its name and id, the id once when the name is only the id. */
export function modelLabel(m: { id: string; name?: string | null }): string {
  const name = m.name?.trim();
  return !name || name === m.id ? m.id : `${name} · ${m.id}`;
}

export const usageRow = (r: UsageRow) => `${r.provider} · ${r.model} · ${r.job}: $${r.estimated_usd.toFixed(3)}`;

export const LIMITS: readonly { key: string; label: string; help: string | null }[] = [
  { key: "auto_approve_cap_usd", label: "Auto-start limit per image request ($)", help: "0 means the assistant always asks." },
  { key: "session_budget_usd", label: "Auto-start budget until you quit ($)", help: null },
  {
    key: "agent_api_budget_usd",
    label: "Monthly assistant API estimate limit ($)",
    help: "0 leaves API use uncapped. The limit blocks new chat turns, Brief drafts, and titles once reached; a request already running may finish above it.",
  },
];

/** What follows the account's address: how the person signed in, nothing when that isn't known. */
export function signedInWith(method: string | null | undefined): string {
  if (method === "google") return " · Google";
  if (method === "password") return " · Email and password";
  return "";
}
