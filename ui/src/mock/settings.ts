// The mock's person settings, keys, the assistant's models and the routing settings: the sentences
// the core answers, and "settings_changed" after every change that the core announces.

import type { Film } from "./data";
import { refuse, type Answer, type Row } from "./records";
import type { Work } from "./work";

/** What the settings need of the core around them. */
export interface SettingsHost {
  emit(type: string, fields?: Record<string, unknown>): void;
  signedIn(): boolean;
  online(): boolean;
  films: Film[];
  /** Whether the chat has a turn running. */
  answering(chatId: string): boolean;
}

const SETTING_KEYS = ["display_name", "auto_approve_cap_usd", "session_budget_usd", "agent_api_budget_usd"];
export const PROVIDERS = ["openai", "anthropic", "google", "openrouter"];
export const PROVIDER_NAMES: Record<string, string> = { openai: "OpenAI", anthropic: "Anthropic", google: "Gemini", openrouter: "OpenRouter" };
const ROUTING_CHOICES = ["best", "fal", "magnific"];
const PICTURES_IN = ["text", "image"];

/** The agent host's models answer, as the program passes it on. */
export const MODELS: Row[] = [
  {
    provider: "anthropic",
    models: [
      { id: "claude-fable-5-1", name: "Claude Fable 5.1", input: PICTURES_IN },
      { id: "claude-sonnet-5", name: "Claude Sonnet 5", input: PICTURES_IN },
    ],
  },
  {
    provider: "openai",
    models: [
      { id: "gpt-6-mini-text", name: "GPT-6 mini (text)", input: ["text"] },
      { id: "gpt-6", name: "GPT-6", input: PICTURES_IN },
    ],
  },
  {
    provider: "google",
    models: [
      { id: "gemini-3.8-pro", name: "Gemini 3.8 Pro", input: PICTURES_IN },
      { id: "gemini-3.8-flash", name: "Gemini 3.8 Flash", input: PICTURES_IN },
    ],
  },
  { provider: "openrouter", models: [{ id: "openrouter/auto", name: "Auto", input: PICTURES_IN }] },
];

/** A finite decimal of 0 or more, as the core stores a limit. */
const limit = (text: string) => /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text) && Number.isFinite(Number(text)) && Number(text) >= 0;

export class MockSettings {
  /** Providers whose key is in the keyring. */
  keys = new Set<string>();
  /** Providers whose key the keyring would not give at start. */
  refusedKeys = new Set<string>();
  /** The keyring refuses the next saves. */
  keyringRefuses = false;
  /** The keyring refused the fal key at start ("keychain_status"). */
  keyringRefusedFal = false;
  falRefused = false;
  /** Per chat, the chat's provider and model; the default beside them. */
  chatModels = new Map<string, { provider: string; modelId: string }>();
  defaultModel = { provider: "anthropic", modelId: "claude-fable-5-1" };
  usage: { usedUsd: number; rows: Row[] } = {
    usedUsd: 0.4213,
    rows: [
      { provider: "anthropic", model: "claude-fable-5-1", job: "chat", input_tokens: 81_200, output_tokens: 9_400, estimated_usd: 0.3961 },
      { provider: "anthropic", model: "claude-fable-5-1", job: "title", input_tokens: 2_100, output_tokens: 60, estimated_usd: 0.0252 },
    ],
  };
  /** The service's routing settings; null before any document came. */
  routing: Row | null = {
    mine: "best",
    studio: { providers: [{ id: "fal", ready: true }, { id: "magnific", ready: true }], active: "fal" },
    labels: { fal: "fal", magnific: "Magnific" },
  };
  /** The studio has chosen who makes its pictures: its people can't choose. */
  studioChooses = false;

  constructor(
    private readonly host: SettingsHost,
    private readonly work: Work,
  ) {}

  modelOf(chatId: string | null): { provider: string; modelId: string } {
    if (chatId === null) return this.defaultModel;
    let m = this.chatModels.get(chatId);
    if (!m) this.chatModels.set(chatId, (m = { ...this.defaultModel }));
    return m;
  }

  budget(): number {
    const n = Number(this.work.settings.agent_api_budget_usd);
    return Number.isFinite(n) && n > 0 ? n : 0;
  }

  private changed(): void {
    this.host.emit("settings_changed");
  }

  readonly answers: Record<string, Answer> = {
    get_settings: () => ({ ...this.work.settings }),
    set_setting: (a) => {
      const key = String(a.key);
      if (!SETTING_KEYS.includes(key)) refuse(`unknown setting ${key}`);
      const value = String(a.value).trim();
      if (key !== "display_name" && !limit(value)) return null;
      this.work.settings[key] = value;
      this.changed();
      return null;
    },

    // ---- the picture service's key
    set_fal_key: (a) => {
      const key = String(a.key).trim();
      if (key && this.keyringRefuses) refuse("The keyring didn't let Quorvella save your key. Allow it, then try again.");
      this.work.falKey = key.length > 0;
      this.keyringRefusedFal = false;
      if (key) this.falRefused = false;
      this.changed();
      return null;
    },
    has_fal_key: () => this.work.falKey,
    key_needed: () => !this.host.signedIn() || (!this.work.falKey && this.host.films.some((f) => f.account === null && !f.deleted_at)),
    key_refused: () => this.falRefused,
    keychain_status: () => (this.keyringRefusedFal ? "refused" : "ok"),

    // ---- the assistant's models and keys
    assistant_models: (a) => {
      const { provider, modelId } = this.modelOf(typeof a.chatId === "string" ? a.chatId : null);
      return {
        hasKey: this.keys.has(provider),
        keychainRefused: this.refusedKeys.has(provider),
        keys: Object.fromEntries(["anthropic", "google", "openai", "openrouter"].map((p) => [p, this.keys.has(p)])),
        modelId,
        models: structuredClone(MODELS),
        provider,
        usage: { budgetUsd: this.budget(), rows: structuredClone(this.usage.rows), usedUsd: this.usage.usedUsd },
      };
    },
    select_assistant_model: (a) => {
      const provider = String(a.provider);
      const modelId = String(a.modelId);
      const listed = MODELS.some((p) => p.provider === provider && (p.models as Row[]).some((m) => m.id === modelId));
      if (!listed) refuse("Choose a model from the assistant list");
      if (typeof a.chatId === "string") {
        if (this.host.answering(a.chatId)) refuse("The assistant is answering. Press Stop before changing models.");
        this.chatModels.set(a.chatId, { provider, modelId });
      }
      this.defaultModel = { provider, modelId };
      this.changed();
      return null;
    },
    set_assistant_key: (a) => {
      const provider = String(a.provider);
      if (!PROVIDERS.includes(provider)) refuse("Choose OpenAI, Anthropic, Gemini, or OpenRouter");
      const key = String(a.key).trim();
      if (key && this.keyringRefuses) refuse("The keyring didn't let Quorvella save your assistant key. Allow it, then try again.");
      if (key) this.keys.add(provider);
      else this.keys.delete(provider);
      this.refusedKeys.delete(provider);
      this.changed();
      return null;
    },

    // ---- routing
    routing_settings: () => (this.host.signedIn() ? structuredClone(this.routing) : null),
    set_routing_choice: (a) => {
      const choice = String(a.choice);
      if (!ROUTING_CHOICES.includes(choice)) refuse("That isn't a choice here");
      if (!this.host.signedIn() || !this.routing) return null;
      if (this.studioChooses) refuse("The studio chooses who makes pictures");
      const on = (this.routing.studio as { providers: { id: string }[] }).providers;
      if (choice !== "best" && !on.some((p) => p.id === choice)) refuse("That company isn't on for the studio");
      this.routing = { ...this.routing, mine: choice };
      this.changed();
      return structuredClone(this.routing);
    },
    set_studio_routing: (a) => {
      if (!this.host.signedIn() || !this.routing) return null;
      const patch = (a.patch ?? {}) as Row;
      if (!this.host.online()) refuse("Offline. Change it when you're back online.");
      const studio = this.routing.studio as { providers: { id: string; ready: boolean }[]; active: string };
      if (typeof patch.active === "string") {
        const p = studio.providers.find((x) => x.id === patch.active);
        if (!p) refuse("Turn that company on first");
        if (!p!.ready) refuse("That company isn't set up yet");
      }
      const before = this.routing.studio;
      this.routing = { ...this.routing, studio: { ...studio, ...patch } };
      if (JSON.stringify(before) !== JSON.stringify(this.routing.studio)) this.changed();
      return structuredClone(this.routing);
    },

    // ---- the application
    show_logs: () => null,
  };
}
