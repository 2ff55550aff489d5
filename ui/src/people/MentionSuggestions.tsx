import { useEffect, useMemo, useState, type RefObject } from "react";
import { ops } from "../commands";
import { useQuery } from "../cache";
import { Face } from "../home/places";
import { useAccount } from "../shell/account";
import { mentionQuery, mentionSuggestions, pickMention, type Mentionable } from "./mentions";

export interface FilmPerson extends Mentionable {
  photo_url: string | null;
}

/**
 * The film's people offered under a note field while "@" and a name are typed; arrows move,
 * Enter or Tab picks, Escape closes. A pick writes "@" + name into the field; the caller keeps
 * the picked people for writeMentions when the note is saved.
 */
export function MentionSuggestions(props: {
  film: string;
  field: RefObject<HTMLTextAreaElement | HTMLInputElement>;
  value: string;
  onPick: (value: string, caret: number, person: FilmPerson) => void;
}) {
  const { film, field, value, onPick } = props;
  const account = useAccount();
  const listed = useQuery<FilmPerson[]>(["film_people", film], () => ops.filmPeople(film)).data;
  // Someone the service knows only by their address is offered, and written, by it.
  const people = useMemo(() => (listed ?? []).map((p) => (p.name ? p : { ...p, name: p.email })), [listed]);
  const [caret, setCaret] = useState(0);
  const [lit, setLit] = useState(0);
  const [closed, setClosed] = useState<number | null>(null);
  const q = mentionQuery(value, caret);
  const found = q && closed !== q.at ? mentionSuggestions(people, q.text, account?.user?.email) : [];

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    const track = () => setCaret(el.selectionStart ?? el.value.length);
    track();
    el.addEventListener("input", track);
    el.addEventListener("keyup", track);
    el.addEventListener("click", track);
    return () => (el.removeEventListener("input", track), el.removeEventListener("keyup", track), el.removeEventListener("click", track));
  }, [field, value]);
  useEffect(() => setLit(0), [q?.text]);

  const pick = (p: FilmPerson) => {
    if (!q) return;
    const next = pickMention(value, q, p.name);
    onPick(next.value, next.caret, p);
    // Only while the field still holds the picked text: a key typed meanwhile has put the caret where it belongs.
    requestAnimationFrame(() => field.current?.value === next.value && field.current.setSelectionRange(next.caret, next.caret));
  };

  useEffect(() => {
    const el = field.current;
    if (!el || found.length === 0) return;
    const onKey = (e: Event) => {
      const k = (e as KeyboardEvent).key;
      if (k === "ArrowDown" || k === "ArrowUp") {
        e.preventDefault();
        setLit((i) => (i + (k === "ArrowDown" ? 1 : found.length - 1)) % found.length);
      } else if (k === "Enter" || k === "Tab") {
        e.preventDefault();
        e.stopPropagation();
        pick(found[Math.min(lit, found.length - 1)]!);
      } else if (k === "Escape") {
        e.stopPropagation();
        setClosed(q!.at);
      }
    };
    el.addEventListener("keydown", onKey);
    return () => el.removeEventListener("keydown", onKey);
  });

  if (found.length === 0) return null;
  return (
    <ul className="suggestions mention-suggestions" role="listbox" aria-label="People">
      {found.map((p, i) => (
        <li key={p.email} role="option" aria-selected={i === lit} className={i === lit ? "lit" : undefined} onMouseDown={(e) => (e.preventDefault(), pick(p))}>
          <Face name={p.name} photo={p.photo_url} size={18} />
          <span className="person-name">{p.name}</span>
        </li>
      ))}
    </ul>
  );
}
