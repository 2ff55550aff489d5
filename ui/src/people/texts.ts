// Who may change whom, and the sharing screens' sentences.

import { ROLE_NAMES } from "../home/texts";

export { ROLE_NAMES };

export const RANK: Record<string, number> = { viewer: 0, editor: 1, admin: 2, owner: 3 };
const rank = (role: string | null | undefined) => (role ? (RANK[role] ?? 0) : -1);

/** A member as the member answers list them. */
export interface Member {
  email: string;
  name: string;
  photo_url: string | null;
  role: string;
  state?: string;
  you?: boolean;
  user_id?: string;
  workspace_role?: string | null;
}

export interface Members {
  members: Member[];
  you: { role: string };
  workspace?: { name: string; count: number; faces: { name: string; photo_url: string | null; user_id?: string }[] } | null;
}

/** The roles a person may give: owners admin, editor and viewer; admins editor and viewer; nobody else any. */
export function rolesToGive(user: string | undefined): string[] {
  if (user === "owner") return ["admin", "editor", "viewer"];
  if (user === "admin") return ["editor", "viewer"];
  return [];
}

/** Whether the user may change a member: an owner or admin, never themselves or the owner, and an admin never another admin. */
export function mayChange(user: string | undefined, member: Pick<Member, "role" | "you">): boolean {
  if (user !== "owner" && user !== "admin") return false;
  if (member.you || member.role === "owner") return false;
  return !(user === "admin" && member.role === "admin");
}

/** The roles offered for a member: in a workspace film only those above the member's workspace role. */
export function rolesFor(user: string | undefined, member: Pick<Member, "workspace_role">): string[] {
  const floor = member.workspace_role ? rank(member.workspace_role) : -1;
  return rolesToGive(user).filter((r) => rank(r) > floor);
}

export const roleName = (role: string) => ROLE_NAMES[role] ?? ROLE_NAMES.viewer!;

export const ROLE_HINTS: Record<string, string> = { admin: "Can also share", editor: "Makes and changes everything", viewer: "Looks, and adds notes" };

export const firstName = (name: string, email = "") => name.trim().split(/\s+/)[0] || email;

/** Something, "@", something, without blanks. */
export const looksLikeEmail = (text: string) => /^[^\s@]+@[^\s@]+$/.test(text);

export const people = (n: number) => (n === 1 ? "1 person" : `${n} people`);

export const OFFLINE = "Offline. Change who's here when you're back online.";

/**
 * The sentence that stops an invitation before it is sent, or null: the user's own address, an
 * invited address, a member, or a text that is no address.
 */
export function inviteRefusal(address: string, list: readonly Member[], where: "film" | "workspace"): string | null {
  const a = address.trim().toLowerCase();
  const found = list.find((m) => m.email.toLowerCase() === a);
  if (found?.you) return "That's you.";
  if (found && found.state === "invited") return a + " is already invited.";
  if (found) return `${firstName(found.name, found.email)} is already in this ${where}, with ${roleName(found.role)}.`;
  if (!looksLikeEmail(a)) return "That isn't an email address";
  return null;
}

/** The user first, the others as listed. */
export const youFirst = (list: readonly Member[]) => [...list.filter((m) => m.you), ...list.filter((m) => !m.you)];
