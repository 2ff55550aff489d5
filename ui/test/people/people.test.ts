import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBackend } from "../../src/commands/backend";
import type { Backend } from "../../src/commands/bridge";
import {
  bannerDue, inviteRefusal, mayChange, MentionBanners, mentionQuery, mentionSuggestions, readMentions, resetPresence, rolesFor, sendCursor,
  splitFaces, takeCursors, takePeople, usePresence, writeMentions, type HerePerson, type Member, type Notification,
} from "../../src/people";

const sent: { command: string; args: Record<string, unknown> }[] = [];
const recording: Backend = {
  invoke: async (command, args) => (sent.push({ command, args }), null),
  invokeBytes: async () => null,
  listen: async () => () => {},
};

beforeEach(() => {
  sent.length = 0;
  resetBackend(recording);
  resetPresence();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  resetBackend();
});

describe("mention tokens", () => {
  const ann = { user_id: "usr_ann", email: "ann@x", name: "Ann" };
  it("are written for picked names and shown back as @name", () => {
    const cases: [string, string, { user_id: string; email: string; name: string }[], string][] = [
      ["a plain name", "Hi @Ann.", [ann], "Hi @[Ann](u:usr_ann)."],
      ["a name with ] loses it", "Hi @Ann]", [{ ...ann, name: "Ann]" }], "Hi @[Ann](u:usr_ann)"],
      ["a line break in the name becomes a space", "@Ann\nLee ok", [{ ...ann, name: "Ann\nLee" }], "@[Ann Lee](u:usr_ann) ok"],
      ["81 characters are cut to 80", "@" + "A".repeat(81), [{ ...ann, name: "A".repeat(81) }], `@[${"A".repeat(80)}](u:usr_ann)`],
      ["@Ann_ is left alone", "@Ann_x and @Ann", [ann], "@Ann_x and @[Ann](u:usr_ann)"],
      ["a letter after the name too", "@Annie", [ann], "@Annie"],
      ["the longest name first", "@Ann Lee and @Ann", [ann, { user_id: "usr_al", email: "al@x", name: "Ann Lee" }], "@[Ann Lee](u:usr_al) and @[Ann](u:usr_ann)"],
      ["an id that can't be a token writes nothing", "@Ann", [{ ...ann, user_id: "bad id" }], "@Ann"],
    ];
    for (const [what, text, picked, written] of cases) {
      expect(writeMentions(text, picked), what).toBe(written);
    }
    expect(readMentions("@[Ann Lee](u:usr_al) and @[Ann](u:usr_ann)")).toBe("@Ann Lee and @Ann");
    expect(readMentions("@[Ann](u:bad id) @[](u:x)")).toBe("@[Ann](u:bad id) @[](u:x)");
  });

  it("are offered after @ at the start, a blank, a bracket or a quote, for one or two words", () => {
    const cases: [string, { at: number; text: string } | null][] = [
      ["@an", { at: 0, text: "an" }],
      ["see @ann lee", { at: 4, text: "ann lee" }],
      ['("@an', { at: 2, text: "an" }],
      ["mail@an", null],
      ["@ann lee x", null],
      ["@" + "a".repeat(41), null],
      ["@ an", null],
    ];
    for (const [value, q] of cases) expect(mentionQuery(value, value.length), value).toEqual(q);
    const people = ["Dana Ann", "Ann Lee", "Joanna", "Anna", "Bo", "Annika", "Ann Two", "Ann Three"].map((name, i) => ({ user_id: "u" + i, email: `p${i}@x`, name }));
    people.push({ user_id: "me", email: "ada@x", name: "Ann Ada" });
    // Names or words beginning with the text first, then the rest; never the user; six at most.
    expect(mentionSuggestions(people, "ann", "ADA@x").map((p) => p.name)).toEqual(["Dana Ann", "Ann Lee", "Anna", "Annika", "Ann Two", "Ann Three"]);
    expect(mentionSuggestions(people, "ann", "ada@x").map((p) => p.name)).not.toContain("Ann Ada");
    expect(mentionSuggestions(people, "p4", undefined).map((p) => p.name)).toEqual(["Bo"]);
  });
});

describe("who may change whom", () => {
  it("lets owners and admins change others but never the owner, themselves, or (for admins) another admin", () => {
    const cases: [string, string, boolean | undefined, boolean][] = [
      ["owner", "admin", false, true],
      ["admin", "admin", false, false],
      ["admin", "editor", false, true],
      ["owner", "owner", false, false],
      ["owner", "viewer", true, false],
      ["editor", "viewer", false, false],
      ["viewer", "viewer", false, false],
    ];
    for (const [user, role, you, may] of cases) expect(mayChange(user, { role, you }), `${user} on ${role}`).toBe(may);
    expect(rolesFor("owner", { workspace_role: "viewer" })).toEqual(["admin", "editor"]);
    expect(rolesFor("admin", { workspace_role: null })).toEqual(["editor", "viewer"]);
    expect(rolesFor("admin", { workspace_role: "editor" })).toEqual([]);
  });

  it("stops an invitation in the user's words before sending", () => {
    const list: Member[] = [
      { email: "ada@x.com", name: "Ada Park", photo_url: null, role: "owner", you: true },
      { email: "ben@x.com", name: "Ben Ortiz", photo_url: null, role: "admin" },
      { email: "fay@x.com", name: "fay@x.com", photo_url: null, role: "viewer", state: "invited" },
    ];
    const cases: [string, "film" | "workspace", string | null][] = [
      [" ADA@x.com ", "film", "That's you."],
      ["fay@x.com", "film", "fay@x.com is already invited."],
      ["ben@x.com", "film", "Ben is already in this film, with Full access."],
      ["ben@x.com", "workspace", "Ben is already in this workspace, with Full access."],
      ["Ben Ortiz", "film", "That isn't an email address"],
      ["new@x.com", "film", null],
    ];
    for (const [address, where, said] of cases) expect(inviteRefusal(address, list, where), address).toBe(said);
  });
});

describe("the presence store", () => {
  const p = (id: string): HerePerson => ({ user_id: id, name: id, photo_url: null, colour: 0, tab: null, place: null });
  const here = () => (usePresence.getState().people.f ?? []).map((x) => x.user_id + (x.leaving ? "…" : ""));

  it("keeps who leaves for 3 s, and who comes back in time never goes", () => {
    takePeople("f", [p("a"), p("b")]);
    takePeople("f", [p("a")]);
    expect(here()).toEqual(["a", "b…"]);
    vi.advanceTimersByTime(2_900);
    takePeople("f", [p("c"), p("b"), p("a")]);
    expect(here()).toEqual(["a", "b", "c"]);
    vi.advanceTimersByTime(5_000);
    expect(here()).toEqual(["a", "b", "c"]);
    takePeople("f", [p("c")]);
    vi.advanceTimersByTime(3_000);
    expect(here()).toEqual(["c"]);
    expect(splitFaces(["a", "b", "c", "d", "e"])).toEqual({ shown: ["a", "b", "c"], more: ["d", "e"] });
  });

  it("keeps cursors by computer; a place of none removes one; a cursor moving never changes the people", () => {
    takePeople("f", [p("a")]);
    const people = usePresence.getState().people;
    takeCursors("f", [{ mac: "m1", place: "s1", x: 1, y: 2, sel: ["n1"] }, { mac: "m2", place: "s1", x: 3, y: 4 }], 100);
    takeCursors("f", [{ mac: "m2", place: null, x: 0, y: 0 }, { mac: "m1", place: "s2", x: 5, y: 6 }], 200);
    expect(usePresence.getState().cursors.f).toEqual({ m1: { mac: "m1", place: "s2", x: 5, y: 6, sel: [], at: 200 } });
    expect(usePresence.getState().people).toBe(people);
  });

  it("sends the own cursor at most every 50 ms with the latest position, and a withdrawal at once dropping the one waiting", async () => {
    const cursors = () => sent.filter((s) => s.command === "live_cursor").map((s) => [s.args.place, s.args.x]);
    // A pointer at 120 Hz for one second.
    for (let i = 0; i < 120; i++) {
      sendCursor("f", "s1", i, 0);
      await vi.advanceTimersByTimeAsync(1000 / 120);
    }
    await vi.advanceTimersByTimeAsync(100);
    const moves = cursors();
    expect(moves.length).toBeGreaterThanOrEqual(19);
    expect(moves.length).toBeLessThanOrEqual(21);
    expect(moves[0]).toEqual(["s1", 0]);
    expect(moves.at(-1)).toEqual(["s1", 119]);
    sent.length = 0;
    sendCursor("f", "s1", 500, 0);
    sendCursor("f", "s1", 501, 0);
    sendCursor("f", null, 0, 0);
    await vi.advanceTimersByTimeAsync(200);
    expect(cursors()).toEqual([["s1", 500], [null, 0]]);
  });
});

describe("mention banners", () => {
  const NOW = Date.parse("2026-12-17T10:00:00Z");
  const mention = (id: string, created_at: string, read = false) => ({ id, kind: "mention", read, created_at, project_id: "f", thread_id: "t" }) as Notification;

  it("are due three minutes after the mention, at once when past, and never later than three minutes after the page saw it", () => {
    const iso = (ms: number) => new Date(NOW + ms).toISOString();
    const cases: [string, string, number | null][] = [
      ["just made", iso(0), NOW + 180_000],
      ["made a minute ago", iso(-60_000), NOW + 120_000],
      ["made an hour ago", iso(-3_600_000), NOW - 3_420_000],
      ["made on a clock an hour ahead", iso(3_600_000), NOW + 180_000],
      ["older than a day", iso(-25 * 3_600_000), null],
      ["a stamp of the core", "2026-12-17 09:59:00", NOW + 120_000],
    ];
    for (const [what, at, due] of cases) expect(bannerDue(at, NOW, NOW), what).toBe(due);
  });

  it("ask for the banner once due, unless the mention was read meanwhile or its thread is open with focus", async () => {
    vi.setSystemTime(NOW);
    let list: Notification[] = [mention("n1", "2026-12-17 10:00:00"), mention("n2", "2026-12-17 10:00:00"), mention("n3", "2026-12-17 11:00:00")];
    const banners = new MentionBanners(() => list, () => false);
    banners.take(list);
    await vi.advanceTimersByTimeAsync(60_000);
    list = list.map((n) => (n.id === "n2" ? { ...n, read: true } : n));
    banners.take(list);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(sent.filter((s) => s.command === "notification_banner").map((s) => s.args.id)).toEqual(["n1", "n3"]);
    banners.take(list);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(sent.filter((s) => s.command === "notification_banner")).toHaveLength(2);
    banners.stop();
  });
});
