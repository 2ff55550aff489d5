import { useEffect, useRef, useState } from "react";
import { ops } from "../commands";
import { priceOf } from "../commands/press";
import { userSentence } from "../commands/sentence";
import { useEvents } from "../cache";
import { Face, signOut } from "../account";
import { useAccount } from "../shell/account";
import { Dialog, sayFailure } from "../shell/hud";
import { useUi } from "../ui";
import { LIMITS, PROVIDERS, keyStatus, signedInWith, modelLabel, pictureModels, preferredModel, providerName, readyProviders, usageLine, usageRow, type AssistantModels, type Routing } from "./texts";
import "./settings.css";

/** A limit may be saved when it is a finite decimal of 0 or more; anything else is put back. */
export const validLimit = (text: string): boolean => priceOf(text.trim()) !== null;

const settle = async <T,>(p: Promise<T>, fallback: T): Promise<T> => {
  try {
    return await p;
  } catch {
    return fallback;
  }
};

/** Settings: the account, who makes pictures, the assistant, the picture key, the limits and the logs. */
export function Settings() {
  const close = () => useUi.getState().setPanel("none");
  const chatId = useUi((s) => s.chatId);
  const account = useAccount();
  const user = account && account.phase !== "signed_out" ? account.user : null;

  const [models, setModels] = useState<AssistantModels | null>(null);
  const [modelsError, setModelsError] = useState<string | null>(null);
  const [keys, setKeys] = useState<{ hasFal: boolean; needed: boolean; refused: boolean; keyring: string } | null>(null);
  const [settings, setSettings] = useState<Record<string, string> | null>(null);
  const [routing, setRouting] = useState<Routing | null>(null);
  const routingAsk = useRef(0);
  const falField = useRef<HTMLInputElement>(null);

  // Only the newest read is shown: an older answer may come after a change.
  const modelsAsk = useRef(0);
  const readModels = async () => {
    const n = ++modelsAsk.current;
    try {
      const got = (await ops.assistantModels(chatId)) as AssistantModels;
      if (n !== modelsAsk.current) return;
      setModels(got);
      setModelsError(null);
    } catch (failure) {
      if (n === modelsAsk.current) setModelsError(userSentence(failure));
    }
  };
  const readSettings = async () => setSettings(await settle(ops.getSettings() as Promise<Record<string, string>>, {}));
  const readRouting = async () => {
    const n = ++routingAsk.current;
    const got = await settle(ops.routingSettings() as Promise<Routing | null>, null);
    if (n === routingAsk.current) setRouting(got);
  };
  const readKeys = async () => {
    const [hasFal, needed, refused, keyring] = await Promise.all([
      settle(ops.hasFalKey() as Promise<boolean>, false),
      settle(ops.keyNeeded() as Promise<boolean>, true),
      settle(ops.keyRefused() as Promise<boolean>, false),
      settle(ops.keychainStatus() as Promise<string>, "ok"),
    ]);
    setKeys({ hasFal, needed, refused, keyring });
    return { hasFal, needed };
  };

  useEffect(() => {
    void readModels();
    void readSettings();
    void readRouting();
    void readKeys().then(({ hasFal, needed }) => {
      const now = document.activeElement;
      const free = !now || now === document.body || now.getAttribute("role") === "dialog";
      if (needed && !hasFal && free) requestAnimationFrame(() => falField.current?.focus());
    });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEvents((e) => {
    if (e.type === "settings_changed") {
      void readSettings();
      void readModels();
      void readRouting();
    }
    if (e.type === "account_changed") void readRouting();
  });

  return (
    <Dialog label="Settings" className="dialog settings" onClose={close}>
      <h2>Settings</h2>
      <button type="button" className="quiet close" aria-label="Close" title="Close" onClick={close}>
        ×
      </button>
      {user && (
        <section className="settings-section" data-section="account">
          <h3>Account</h3>
          <div className="settings-account">
            <Face user={user} size={36} />
            <div>
              <div className="settings-name">{user.name}</div>
              <div className="settings-detail">{user.email + signedInWith(user.sign_in)}</div>
            </div>
            <span className="settings-gap" />
            <button type="button" onClick={() => (close(), void signOut())}>
              Sign out
            </button>
          </div>
        </section>
      )}
      <MadeBy routing={routing} setRouting={setRouting} ask={routingAsk} />
      <AssistantSection chatId={chatId} models={models} setModels={setModels} error={modelsError} reload={readModels} />
      {keys?.needed && <PictureKey keys={keys} setKeys={setKeys} field={falField} />}
      {settings && <Limits settings={settings} />}
      <section className="settings-section" data-section="logs">
        <button type="button" onClick={() => void ops.showLogs().catch(sayFailure)}>
          Show logs
        </button>
      </section>
    </Dialog>
  );
}

// ---- Generating

function MadeBy({ routing, setRouting, ask }: { routing: Routing | null; setRouting: (r: Routing | null) => void; ask: { current: number } }) {
  const ready = readyProviders(routing);
  if (!routing || ready.length < 2) return null;
  const active = ready.some((p) => p.id === routing.studio!.active) ? routing.studio!.active! : ready[0]!.id;
  const label = (id: string) => routing.labels?.[id] ?? id;
  const choose = async (id: string) => {
    const before = routing;
    setRouting({ ...routing, studio: { ...routing.studio!, active: id } });
    const n = ++ask.current;
    try {
      const answer = (await ops.setStudioRouting({ active: id })) as Routing | null;
      if (n === ask.current) setRouting(answer ?? before);
    } catch (failure) {
      if (n !== ask.current) return;
      setRouting(before);
      sayFailure(failure);
    }
  };
  return (
    <section className="settings-section" data-section="generating">
      <h3>Generating</h3>
      <label className="settings-row">
        <span>Made by</span>
        <select value={active} onChange={(e) => void choose(e.target.value)} aria-label="Made by">
          {ready.map((p) => (
            <option key={p.id} value={p.id}>
              {label(p.id)}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

// ---- Assistant

function AssistantSection(props: { chatId: string | null; models: AssistantModels | null; setModels: (m: AssistantModels) => void; error: string | null; reload: () => Promise<void> }) {
  const { chatId, models, setModels, error, reload } = props;
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  if (error && !models) {
    return (
      <section className="settings-section" data-section="assistant">
        <h3>Assistant</h3>
        <p className="settings-error">{"Couldn't load assistant models: " + error}</p>
        <button type="button" onClick={() => void reload()}>
          Try again
        </button>
      </section>
    );
  }
  if (!models) {
    return (
      <section className="settings-section" data-section="assistant">
        <h3>Assistant</h3>
        <p className="settings-detail">Loading assistant models…</p>
      </section>
    );
  }
  const provider = models.provider;
  const name = providerName(provider);
  const offered = pictureModels(models.models, provider);
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setFailed(null);
    try {
      await work();
      return true;
    } catch (failure) {
      setFailed(userSentence(failure));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const select = (p: string, model: string | null) => {
    if (!model) return;
    setModels({ ...models, provider: p, modelId: model });
    void run(async () => {
      await ops.selectAssistantModel(chatId, p, model);
      await reload();
    }).then((ok) => ok || void reload());
  };
  const save = async (text: string) => {
    if (await run(() => ops.setAssistantKey(provider, text))) {
      setKey("");
      setModels({ ...models, hasKey: text.trim() !== "", keychainRefused: false });
      void reload();
    }
  };
  return (
    <section className="settings-section" data-section="assistant">
      <h3>Assistant</h3>
      <label className="settings-row">
        <span>Provider</span>
        <select value={provider} aria-label="Provider" onChange={(e) => select(e.target.value, preferredModel(models.models, e.target.value))}>
          {PROVIDERS.map((p) => (
            <option key={p} value={p}>
              {providerName(p)}
            </option>
          ))}
        </select>
      </label>
      <label className="settings-row">
        <span>Model</span>
        <select value={models.modelId} aria-label="Model" onChange={(e) => select(provider, e.target.value)}>
          {!offered.some((m) => m.id === models.modelId) && <option value={models.modelId}>{models.modelId}</option>}
          {offered.map((m) => (
            <option key={m.id} value={m.id}>
              {modelLabel(m)}
            </option>
          ))}
        </select>
      </label>
      <p className="settings-status" data-key-status>
        {keyStatus(models)}
      </p>
      <div className="settings-key">
        <input
          type="password"
          value={key}
          placeholder={name + " API key"}
          aria-label={name + " API key"}
          autoComplete="off"
          onChange={(e) => setKey(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && key.trim() && !busy && void save(key)}
        />
        <button type="button" disabled={!key.trim() || busy} onClick={() => void save(key)}>
          Save key
        </button>
        {models.hasKey && (
          <button type="button" className="quiet" disabled={busy} onClick={() => void save("")}>
            Remove
          </button>
        )}
      </div>
      <p className="settings-detail" data-usage>
        {usageLine(models.usage)}
      </p>
      {models.usage.rows.map((r, i) => (
        <p key={i} className="settings-detail usage-row">
          {usageRow(r)}
        </p>
      ))}
      {failed && (
        <p className="settings-error" role="alert">
          {failed}
        </p>
      )}
    </section>
  );
}

// ---- Images

function PictureKey(props: {
  keys: { hasFal: boolean; needed: boolean; refused: boolean; keyring: string };
  setKeys: (k: { hasFal: boolean; needed: boolean; refused: boolean; keyring: string }) => void;
  field: React.RefObject<HTMLInputElement>;
}) {
  const { keys, setKeys, field } = props;
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const save = async () => {
    const text = key.trim();
    if (!text || saving) return;
    setSaving(true);
    setFailed(null);
    try {
      await ops.setFalKey(text);
      setKey("");
      setKeys({ ...keys, hasFal: true, refused: false, keyring: "ok" });
    } catch (failure) {
      setFailed(userSentence(failure));
    } finally {
      setSaving(false);
    }
  };
  return (
    <section className="settings-section" data-section="images">
      <h3>Images</h3>
      <label className="settings-row">
        <span>Your key</span>
        <input
          ref={field}
          type="password"
          value={key}
          autoComplete="off"
          placeholder={keys.hasFal ? "Key saved in the keyring" : "Paste your key"}
          onChange={(e) => setKey(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void save()}
        />
        <button type="button" disabled={!key.trim() || saving} onClick={() => void save()}>
          {saving ? "Saving…" : "Save"}
        </button>
      </label>
      {failed && <p className="settings-error">{failed}</p>}
      {!failed && keys.refused && keys.hasFal && <p className="settings-error">Your key was refused. Paste a new one.</p>}
      {!failed && keys.keyring === "refused" && !keys.hasFal && <p className="settings-error">The keyring didn't let Quorvella read your key. Allow it when asked, or paste the key again.</p>}
    </section>
  );
}

// ---- Spending limits

function Limits({ settings }: { settings: Record<string, string> }) {
  return (
    <section className="settings-section" data-section="limits">
      <h3>Spending limits</h3>
      {LIMITS.map((l) => (
        <LimitField key={l.key} label={l.label} name={l.key} help={l.help} saved={settings[l.key] ?? ""} />
      ))}
    </section>
  );
}

function LimitField({ label, name, help, saved }: { label: string; name: string; help: string | null; saved: string }) {
  const [text, setText] = useState(saved);
  const last = useRef(saved);
  // The core's value changed: the field follows it unless the user changed the field.
  useEffect(() => {
    setText((now) => (now === last.current ? saved : now));
    last.current = saved;
  }, [saved]);
  const leave = async () => {
    const value = text.trim();
    if (value === last.current) return setText(last.current);
    if (!validLimit(value)) return setText(last.current);
    try {
      await ops.setSetting(name, value);
      last.current = value;
      setText(value);
    } catch (failure) {
      setText(last.current);
      sayFailure(failure);
    }
  };
  return (
    <label className="settings-limit" data-limit={name}>
      <span>{label}</span>
      <input
        type="text"
        inputMode="decimal"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => void leave()}
        onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
      />
      {help && <small>{help}</small>}
    </label>
  );
}
