// Mentions in note text: "@[name](u:id)" when stored, "@name" in the field and when shown.

export interface Mentionable {
  user_id?: string;
  email: string;
  name: string;
}

export const MENTION_NAME_MAX = 80;
const TOKEN = /@\[([^\]\r\n]{1,80})\]\(u:([A-Za-z0-9_-]{1,64})\)/g;
const ID = /^[A-Za-z0-9_-]{1,64}$/;

/** The name as a token holds it: no "]" or line breaks, at most 80 characters. */
export function tokenName(name: string): string {
  return [...name.replace(/\]/g, "").replace(/[\r\n]+/g, " ").trim()].slice(0, MENTION_NAME_MAX).join("");
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * Turns "@" + a picked person's name into their token, longest names first, only where the name
 * is not followed by a letter, digit or "_".
 */
export function writeMentions(text: string, picked: readonly Mentionable[]): string {
  const named = picked
    .filter((p) => p.user_id && ID.test(p.user_id) && tokenName(p.name))
    .sort((a, b) => b.name.length - a.name.length);
  const parts: (string | { token: string })[] = [text];
  for (const p of named) {
    const at = new RegExp("@" + escape(p.name) + "(?![\\p{L}\\p{N}_])", "gu");
    const token = `@[${tokenName(p.name)}](u:${p.user_id})`;
    for (let i = 0; i < parts.length; i++) {
      const part = parts[i]!;
      if (typeof part !== "string") continue;
      const pieces = part.split(at);
      if (pieces.length === 1) continue;
      const spliced: (string | { token: string })[] = [];
      pieces.forEach((piece, j) => (j > 0 && spliced.push({ token }), spliced.push(piece)));
      parts.splice(i, 1, ...spliced);
      i += spliced.length - 1;
    }
  }
  return parts.map((p) => (typeof p === "string" ? p : p.token)).join("");
}

/** Tokens shown back as "@" + name. */
export function readMentions(text: string): string {
  return text.replace(TOKEN, (_, name: string) => "@" + name);
}

/** The ids of the people a text mentions. */
export function mentionedIds(text: string): string[] {
  return [...new Set([...text.matchAll(TOKEN)].map((m) => m[2]!))];
}

export interface MentionQuery {
  /** Where the "@" stands. */
  at: number;
  text: string;
}

/**
 * The mention being typed before the caret: "@" at the start or after a blank, an opening
 * bracket or a quote, then up to 40 characters of one or two words.
 */
export function mentionQuery(value: string, caret: number): MentionQuery | null {
  const before = value.slice(0, caret);
  const at = before.lastIndexOf("@");
  if (at < 0) return null;
  const prev = at === 0 ? "" : before[at - 1]!;
  if (prev !== "" && !/[\s([{"'“‘«]/.test(prev)) return null;
  const text = before.slice(at + 1);
  if (text.length > 40 || /[\r\n]/.test(text) || /^\s/.test(text) || /\s\S*\s/.test(text)) return null;
  return { at, text };
}

/** Up to 6 of the film's people other than the user: name or address holding the text, those whose name or a word of it begins with it first. */
export function mentionSuggestions<P extends Mentionable>(people: readonly P[], text: string, myEmail: string | undefined): P[] {
  const q = text.trim().toLowerCase();
  const me = myEmail?.toLowerCase();
  const others = people.filter((p) => p.email.toLowerCase() !== me);
  const hits = others.filter((p) => p.name.toLowerCase().includes(q) || p.email.toLowerCase().includes(q));
  const begins = (p: P) => {
    const n = p.name.toLowerCase();
    return n.startsWith(q) || n.split(/\s+/).some((w) => w.startsWith(q));
  };
  return [...hits.filter(begins), ...hits.filter((p) => !begins(p))].slice(0, 6);
}

/** The field's text with the query replaced by the picked name, and where the caret goes. */
export function pickMention(value: string, q: MentionQuery, name: string): { value: string; caret: number } {
  const end = q.at + 1 + q.text.length;
  const put = "@" + name + " ";
  return { value: value.slice(0, q.at) + put + value.slice(end), caret: q.at + put.length };
}
