import { useEffect, useRef, useState } from "react";
import { ops, userSentence } from "../commands";
import { cache, useQuery, type Key } from "../cache";
import { Face, type Places } from "../home/places";
import { useAccount } from "../shell/account";
import { composing } from "../shell/guards";
import { confirm, openMenu, Popover, type MenuItem } from "../shell/hud";
import { leaving } from "../shell/refusals";
import { useUi } from "../ui";
import {
  firstName, inviteRefusal, looksLikeEmail, mayChange, OFFLINE, people, roleName, rolesFor, rolesToGive, ROLE_HINTS, youFirst,
  type Member, type Members,
} from "./texts";

export const SEARCH_AFTER = 120;
const SUGGESTIONS_MAX = 5;
const WORKSPACE_ROLES = ["admin", "editor", "viewer"];

interface Suggestion {
  email: string;
  name: string;
  photo_url: string | null;
}

/** One place's people: a film's or a workspace's, with the commands that change them. */
export interface Side {
  where: "film" | "workspace";
  key: Key;
  name: string;
  load(): Promise<Members>;
  invite(email: string, role: string): Promise<Members>;
  setRole(email: string, role: string): Promise<Members>;
  remove(email: string): Promise<Members>;
  /** The roles the field offers, for the user's own role. */
  offered(you: string | undefined): string[];
  button: string;
  /** Called with every answer that changed the people. */
  changed?(answer: Members): void;
}

export const filmSide = (film: string, name: string): Side => ({
  where: "film",
  key: ["members", film, true],
  name,
  load: () => ops.projectMembers(film),
  invite: (email, role) => ops.inviteMember(film, email, role),
  setRole: (email, role) => ops.setMemberRole(film, email, role),
  remove: (email) => ops.removeMember(film, email),
  offered: rolesToGive,
  button: "Invite",
});

export const workspaceSide = (workspace: string, name: string): Side => ({
  where: "workspace",
  key: ["workspace_members", workspace],
  name,
  load: () => ops.workspaceMembers(workspace),
  invite: (email, role) => ops.inviteWorkspaceMember(workspace, email, role),
  setRole: (email, role) => ops.setWorkspaceMemberRole(workspace, email, role),
  remove: (email) => ops.removeWorkspaceMember(workspace, email),
  offered: (you) => (you === "owner" || you === "admin" ? WORKSPACE_ROLES : []),
  button: "Add",
  changed: (answer) => keepWorkspaceCount(workspace, answer),
});

/** The roles a member's menu offers: a film's above their workspace role; a workspace's all three. */
function menuRoles(side: Side, you: string | undefined, m: Member): string[] {
  if (side.where === "film") return rolesFor(you, m);
  return you === "owner" || you === "admin" ? WORKSPACE_ROLES : [];
}

/** The people of a film or workspace, and the field that adds someone. */
export function PeopleEditor({ side }: { side: Side }) {
  const account = useAccount();
  const q = useQuery<Members>(side.key, () => side.load());
  const [error, setError] = useState<string | null>(null);
  const online = account?.online !== false;
  const wasOnline = useRef(online);
  useEffect(() => {
    if (online && !wasOnline.current) cache.reload(side.key);
    wasOnline.current = online;
  }, [online]); // eslint-disable-line react-hooks/exhaustive-deps

  const data = q.data;
  const you = data?.you?.role;
  const mayInvite = you === "owner" || you === "admin";

  const take = (answer: Members) => {
    cache.set(side.key, answer);
    side.changed?.(answer);
  };
  // The list changes at once; the answer replaces it, a failure puts the old one back.
  const change = async (next: Member[], send: () => Promise<Members>) => {
    const old = cache.peek<Members>(side.key);
    if (!old) return;
    setError(null);
    cache.set(side.key, { ...old, members: next });
    try {
      take(await send());
    } catch (f) {
      cache.set(side.key, old);
      setError(userSentence(f));
    }
  };
  const leave = async () => {
    const film = side.key[1] as string;
    if (!(await confirm({ title: "Leave " + side.name + "?", body: "You'll need to be asked again.", action: "Leave", danger: true }))) return;
    leaving.add(film);
    try {
      await ops.leaveFilm(film);
      if (useUi.getState().projectId === film) useUi.getState().open(null);
      cache.reload(["project_cards"]);
    } catch (f) {
      setError(userSentence(f));
    } finally {
      leaving.delete(film);
    }
  };

  const roleMenu = (m: Member, el: HTMLElement) => {
    const list = data!.members;
    const items: MenuItem[] = menuRoles(side, you, m).map((r) => ({
      label: roleName(r),
      hint: ROLE_HINTS[r],
      checked: m.role === r,
      run: () => void (m.role !== r && change(list.map((x) => (x.email === m.email ? { ...x, role: r } : x)), () => side.setRole(m.email, r))),
    }));
    items.push("separator", { label: "Remove", danger: true, run: () => void change(list.filter((x) => x.email !== m.email), () => side.remove(m.email)) });
    const r = el.getBoundingClientRect();
    openMenu(m.name || m.email, items, r.left, r.bottom + 4, false, r);
  };
  const ownMenu = (m: Member, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    openMenu(roleName(m.role), [{ label: roleName(m.role), checked: true, disabled: true, run: () => {} }, "separator", { label: "Leave " + side.name + "…", danger: true, run: () => void leave() }], r.left, r.bottom + 4, false, r);
  };

  const roleOf = (m: Member) => {
    if (m.you && side.where === "film" && m.role !== "owner") {
      return (
        <button type="button" className="quiet role" aria-haspopup="menu" onClick={(e) => ownMenu(m, e.currentTarget)}>
          {roleName(m.role)} ▾
        </button>
      );
    }
    if (mayChange(you, m) && menuRoles(side, you, m).length > 0) {
      return (
        <button type="button" className="quiet role" aria-haspopup="menu" aria-label={"Access of " + (m.name || m.email)} onClick={(e) => roleMenu(m, e.currentTarget)}>
          {roleName(m.role)} ▾
        </button>
      );
    }
    return <span className="role plain">{roleName(m.role)}</span>;
  };

  const ws = side.where === "film" ? data?.workspace : null;
  return (
    <div className="people" data-people={side.where}>
      {mayInvite && !online && <p className="people-offline">{OFFLINE}</p>}
      {mayInvite && online && data && (
        <InviteField side={side} members={data.members} offered={side.offered(you)} onAnswer={take} onError={setError} />
      )}
      {error && <p className="field-error" role="alert">{error}</p>}
      {!data && !q.loaded && <p className="people-loading">…</p>}
      {data && (
        <ul className="people-list" aria-label="People">
          {ws && (
            <>
              <li className="person workspace-row">
                <span className="faces-stack">
                  {ws.faces.slice(0, 3).map((f, i) => (
                    <Face key={i} name={f.name} photo={f.photo_url} size={22} />
                  ))}
                </span>
                <span className="person-text">{`Everyone in ${ws.name} · ${people(ws.count)} · their workspace access`}</span>
              </li>
              <li className="people-heading">ONLY THIS FILM</li>
            </>
          )}
          {youFirst(data.members).map((m) => {
            const invited = m.state === "invited";
            const second = invited ? "Invited" : m.workspace_role && ws ? `${roleName(m.workspace_role)} in ${ws.name}` : m.email;
            return (
              <li key={m.email} className="person" data-email={m.email} data-invited={invited || undefined}>
                {invited ? <span className="invited-mark" aria-hidden="true">✉</span> : <Face name={m.name || m.email} photo={m.photo_url} size={26} />}
                <span className="person-text">
                  <span className="person-name">{invited ? m.email : (m.name || m.email) + (m.you ? " (you)" : "")}</span>
                  <span className="person-second">{second}</span>
                </span>
                {roleOf(m)}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

/** "Add people by name or email", its suggestions and the role beside it. */
function InviteField(props: { side: Side; members: Member[]; offered: string[]; onAnswer: (a: Members) => void; onError: (e: string | null) => void }) {
  const { side, members, offered, onAnswer, onError } = props;
  const [text, setText] = useState("");
  const [role, setRole] = useState(offered.includes("editor") ? "editor" : (offered[0] ?? "viewer"));
  const [found, setFound] = useState<Suggestion[]>([]);
  const [lit, setLit] = useState(-1);
  const [busy, setBusy] = useState(false);
  const asked = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const search = (value: string) => {
    clearTimeout(timer.current);
    const n = ++asked.current;
    const q = value.trim();
    if (!q) return (setFound([]), setLit(-1));
    timer.current = setTimeout(() => {
      ops.peopleSearch(q).then(
        (list: Suggestion[]) => {
          if (n !== asked.current) return;
          const known = new Set(members.map((m) => m.email.toLowerCase()));
          setFound((Array.isArray(list) ? list : []).filter((p) => !known.has(p.email.toLowerCase())).slice(0, SUGGESTIONS_MAX));
          setLit(-1);
        },
        () => n === asked.current && setFound([]),
      );
    }, SEARCH_AFTER);
  };

  const send = async (address: string) => {
    const refusal = inviteRefusal(address, members, side.where);
    if (refusal) return onError(refusal);
    onError(null);
    setBusy(true);
    try {
      onAnswer(await side.invite(address.trim().toLowerCase(), role));
      asked.current += 1;
      setText("");
      setFound([]);
      setLit(-1);
    } catch (f) {
      onError(userSentence(f));
    } finally {
      setBusy(false);
    }
  };
  const submit = () => {
    if (busy) return;
    const t = text.trim();
    if (!t) return;
    const picked = found[lit];
    if (picked) return void send(picked.email);
    if (!looksLikeEmail(t) && !t.includes("@") && found.length === 1) return void send(found[0]!.email);
    void send(t);
  };

  return (
    <div className="invite">
      <div className="invite-row">
        <input
          autoFocus
          type="text"
          placeholder="Add people by name or email"
          aria-label="Add people by name or email"
          aria-autocomplete="list"
          aria-expanded={found.length > 0}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            onError(null);
            search(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" && found.length) (e.preventDefault(), setLit((i) => (i + 1) % found.length));
            else if (e.key === "ArrowUp" && found.length) (e.preventDefault(), setLit((i) => (i <= 0 ? found.length - 1 : i - 1)));
            else if (e.key === "Enter" && !composing(e.nativeEvent)) (e.preventDefault(), submit());
          }}
        />
        <select aria-label="Access" value={role} onChange={(e) => setRole(e.target.value)}>
          {offered.map((r) => (
            <option key={r} value={r}>
              {roleName(r)}
            </option>
          ))}
        </select>
        <button type="button" className="primary" disabled={busy || !text.trim()} onClick={submit}>
          {side.button}
        </button>
      </div>
      {found.length > 0 && (
        <ul className="suggestions" role="listbox" aria-label="Suggestions">
          {found.map((p, i) => (
            <li key={p.email} role="option" aria-selected={i === lit} className={i === lit ? "lit" : undefined} onMouseDown={(e) => (e.preventDefault(), void send(p.email))}>
              <Face name={p.name || p.email} photo={p.photo_url} size={20} />
              <span className="person-name">{p.name}</span>
              <span className="person-second">{p.email}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The film's "Share" button and its popover. */
export function ShareButton({ film, name }: { film: string; name: string }) {
  const [open, setOpen] = useState(false);
  return (
    <Popover
      label="Share"
      align="end"
      className="popover share-popover"
      open={open}
      onOpenChange={setOpen}
      trigger={
        <button type="button" className="share">
          Share
        </button>
      }
    >
      <PeopleEditor side={filmSide(film, name)} />
    </Popover>
  );
}

/** A viewer's mark instead of "Share": who can let them edit. */
export function ViewOnly({ owner }: { owner: string | null }) {
  const who = owner && owner.trim() ? firstName(owner) : "The owner";
  return (
    <span className="view-only" title={who + " can let you edit."}>
      View only
    </span>
  );
}

/** The answer of a workspace change updates the cached places: its member count and the user's role. */
export function keepWorkspaceCount(workspace: string, answer: Members): void {
  const count = answer.members.filter((m) => m.state !== "invited").length;
  cache.set<Places>(["workspaces"], (old) =>
    old ? { ...old, list: old.list.map((w) => (w.id === workspace ? { ...w, count, role: answer.you?.role ?? w.role } : w)) } : (old as unknown as Places),
  );
}
