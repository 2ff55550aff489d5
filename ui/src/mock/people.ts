// The mock's people: a film's members and a workspace's, with the server's refusals in the
// core's sentences; the people search; and where the window says the user is.

import { USER, type Film, type Workspace } from "./data";
import { refuse, type Answer } from "./records";

type Args = Record<string, any>;

export interface MockMember {
  email: string;
  name: string;
  photo_url: string | null;
  role: string;
  state: "invited" | "member";
  user_id?: string;
  workspace_role?: string;
}

/** What the people need of the core around them. */
export interface PeopleHost {
  films: Film[];
  workspaces: Workspace[];
  film(id: unknown): Film;
  signedIn(): boolean;
  online(): boolean;
  emit(type: string, fields?: Record<string, unknown>): void;
}

export const PEOPLE = [
  { user_id: "usr_ben", email: "ben.ortiz@example.com", name: "Ben Ortiz", photo_url: null },
  { user_id: "usr_chloe", email: "chloe.wu@example.com", name: "Chloe Wu", photo_url: null },
  { user_id: "usr_dev", email: "dev.raman@example.com", name: "Dev Raman", photo_url: null },
  { user_id: "usr_eli", email: "eli.hart@example.com", name: "Eli Hart", photo_url: null },
  { user_id: "usr_fay", email: "fay.lind@example.com", name: "Fay Lind", photo_url: null },
];

const RANK: Record<string, number> = { viewer: 0, editor: 1, admin: 2, owner: 3 };
const LABELS: Record<string, string> = { owner: "Owner", admin: "Full access", editor: "Can edit", viewer: "Can view" };
const label = (role: string) => LABELS[role] ?? "Can view";
const first = (name: string, email: string) => name.trim().split(/\s+/)[0] || email;
const person = (email: string, role: string, more: Partial<MockMember> = {}): MockMember => {
  const p = PEOPLE.find((x) => x.email === email);
  return { email, name: p?.name ?? email, photo_url: null, role, state: "member", ...(p ? { user_id: p.user_id } : {}), ...more };
};

export class MockPeople {
  private readonly films = new Map<string, MockMember[]>();
  private readonly spaces = new Map<string, MockMember[]>();
  /** What the window last said with "live_here", and the shell's menu mark. */
  here: { projectId: string | null; tab: unknown; place: string | null } = { projectId: null, tab: null, place: null };
  cursorsMenu = true;

  constructor(private readonly host: PeopleHost) {}

  /** A film's members other than the user; the user's own row follows the film's role. */
  private others(f: Film): MockMember[] {
    let list = this.films.get(f.id);
    if (!list) {
      list = f.owner
        ? [person(f.owner.email, "owner")]
        : f.workspace_id === "wsp_north"
          ? [person("dev.raman@example.com", "admin", { workspace_role: "editor" }), person("ben.ortiz@example.com", "editor", { workspace_role: "viewer" }), person("fay.lind@example.com", "viewer", { state: "invited" })]
          : [];
      this.films.set(f.id, list);
    }
    return list;
  }

  private shared(id: unknown): Film {
    const f = this.host.film(id);
    if (f.account === null) refuse("This film is only on this computer");
    if (!this.host.signedIn()) refuse("Sign in to share");
    return f;
  }

  private you(f: Film): string {
    return f.role ?? "owner";
  }

  private answer(f: Film) {
    const me = { email: USER.email, name: USER.name, photo_url: null, role: this.you(f), state: "member", user_id: USER.id, you: true };
    const members = [me, ...this.others(f).map((m) => ({ ...m, you: false }))];
    const w = this.host.workspaces.find((x) => x.id === f.workspace_id && x.kind === "team");
    const space = w ? this.workspaceList(w) : [];
    const workspace = w ? { name: w.name, count: w.count, faces: [{ name: USER.name, photo_url: null, user_id: USER.id }, ...space].slice(0, 3).map(({ name, photo_url, user_id }) => ({ name, photo_url, user_id })) } : null;
    return { members, you: { role: this.you(f) }, ...(workspace ? { workspace } : {}) };
  }

  private change(a: Args, how: "invite" | "role" | "remove") {
    const f = this.shared(a.projectId);
    if (!this.host.online()) refuse("Offline. Change it when you're back online.");
    const me = this.you(f);
    if (me !== "owner" && me !== "admin") refuse(me === "viewer" ? "You can view this film" : "Only people with full access can share");
    const email = String(a.email).trim().toLowerCase();
    const list = this.others(f);
    const at = list.findIndex((m) => m.email === email);
    const role = String(a.role ?? "");
    if (how !== "remove" && !["admin", "editor", "viewer"].includes(role)) refuse("That access isn't available");
    if (how !== "remove" && role === "admin" && me !== "owner") refuse("Only the owner can change Full access.");
    if (how === "invite") {
      if (email === USER.email) refuse("That's you.");
      if (!/^[^\s@]+@[^\s@]+$/.test(email)) refuse("That isn't an email address");
      const m = list[at];
      if (m?.state === "invited") refuse(`${email} is already invited.`);
      if (m) refuse(`${first(m.name, m.email)} is already in this film, with ${label(m.role)}.`);
      const known = PEOPLE.some((p) => p.email === email);
      list.push(person(email, role, known ? {} : { state: "invited" }));
    } else {
      const m = list[at] ?? refuse("They're not in this film");
      if (m.role === "owner") refuse("The owner can't be changed");
      if (me === "admin" && m.role === "admin") refuse("Only the owner can change Full access.");
      if (how === "remove") list.splice(at, 1);
      else {
        if (m.workspace_role && RANK[role]! <= RANK[m.workspace_role]!) {
          refuse(`To give them less, change it in ${this.host.workspaces.find((w) => w.id === f.workspace_id)?.name ?? "the workspace"}.`);
        }
        m.role = role;
      }
    }
    this.host.emit("project_context_changed", { project_id: f.id });
    return this.answer(f);
  }

  // ---- workspaces

  private workspaceList(w: Workspace): MockMember[] {
    let list = this.spaces.get(w.id);
    if (!list) {
      list = w.kind === "drafts" ? [] : [person("dev.raman@example.com", "editor"), person("ben.ortiz@example.com", "viewer")];
      this.spaces.set(w.id, list);
    }
    return list;
  }

  private space(id: unknown): Workspace {
    if (!this.host.signedIn()) refuse("Sign in to share");
    return this.host.workspaces.find((w) => w.id === id) ?? refuse("You're no longer in this workspace");
  }

  private workspaceAnswer(w: Workspace) {
    const me = { email: USER.email, name: USER.name, photo_url: null, role: w.role, state: "member", user_id: USER.id, you: true };
    return { workspace: { name: w.name }, you: { role: w.role }, members: [me, ...this.workspaceList(w).map((m) => ({ ...m, you: false }))] };
  }

  private workspaceChange(a: Args, how: "invite" | "role" | "remove") {
    const w = this.space(a.workspaceId);
    if (w.kind === "drafts") refuse("Drafts are yours alone");
    if (!this.host.online()) refuse("Offline. Change it when you're back online.");
    if (w.role !== "owner" && w.role !== "admin") refuse("Only people with full access can add people");
    const email = String(a.email).trim().toLowerCase();
    const list = this.workspaceList(w);
    const at = list.findIndex((m) => m.email === email);
    const role = String(a.role ?? "");
    if (how !== "remove" && !["admin", "editor", "viewer"].includes(role)) refuse("That access isn't available");
    if (how === "invite") {
      if (email === USER.email) refuse("That's you.");
      if (!/^[^\s@]+@[^\s@]+$/.test(email)) refuse("That isn't an email address");
      const m = list[at];
      if (m?.state === "invited") refuse(`${email} is already invited.`);
      if (m) refuse(`${first(m.name, m.email)} is already in this workspace, with ${label(m.role)}.`);
      list.push(person(email, role, PEOPLE.some((p) => p.email === email) ? {} : { state: "invited" }));
    } else {
      const m = list[at] ?? refuse("They're not in this workspace");
      if (m.role === "owner") refuse("The owner can't be changed");
      if (how === "remove") list.splice(at, 1);
      else m.role = role;
    }
    w.count = 1 + list.filter((m) => m.state === "member").length;
    this.host.emit("workspaces_changed");
    return this.workspaceAnswer(w);
  }

  readonly answers: Record<string, Answer> = {
    project_members: (a) => this.answer(this.shared(a.projectId)),
    invite_member: (a) => this.change(a, "invite"),
    set_member_role: (a) => this.change(a, "role"),
    remove_member: (a) => this.change(a, "remove"),
    film_people: (a) => {
      const f = this.host.film(a.projectId);
      if (f.account === null) return [];
      const me = { user_id: USER.id, email: USER.email, name: USER.name, photo_url: null };
      return [me, ...this.others(f).filter((m) => m.state === "member").map(({ user_id, email, name, photo_url }) => ({ user_id: user_id ?? email, email, name, photo_url }))];
    },
    people_search: (a) => {
      const q = String(a.q).trim().slice(0, 100).toLowerCase();
      if (!q || !this.host.signedIn()) return [];
      return PEOPLE.filter((p) => p.name.toLowerCase().includes(q) || p.email.includes(q)).map(({ email, name, photo_url }) => ({ email, name, photo_url }));
    },
    workspace_members: (a) => this.workspaceAnswer(this.space(a.workspaceId)),
    invite_workspace_member: (a) => this.workspaceChange(a, "invite"),
    set_workspace_member_role: (a) => this.workspaceChange(a, "role"),
    remove_workspace_member: (a) => this.workspaceChange(a, "remove"),
    live_here: (a) => {
      this.here = { projectId: a.projectId ?? null, tab: a.tab ?? null, place: typeof a.place === "string" ? a.place : null };
      return null;
    },
    live_cursor: () => null,
    show_cursors_menu: (a) => ((this.cursorsMenu = Boolean(a.on)), null),
  };
}
