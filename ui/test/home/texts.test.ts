import { describe, expect, it } from "vitest";
import { bringLine, cardAge, count, metaLine, trashAge, type Card } from "../../src/home/texts";

const NOW = Date.parse("2026-12-15T12:00:00Z");
const before = (ms: number) => new Date(NOW - ms).toISOString().replace("T", " ").slice(0, 19);
const S = 1_000;
const MIN = 60 * S;
const H = 60 * MIN;
const D = 24 * H;

describe("counts", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1,000"],
    [1234, "1,234"],
    [-1234567, "-1,234,567"],
    [12345678901, "12,345,678,901"],
    [1234.5, "1,234.5"],
  ])("%d is %s, as en-US writes it", (n, text) => {
    expect(count(n)).toBe(text);
    expect(count(n)).toBe(n.toLocaleString("en-US"));
  });
});

describe("ages", () => {
  it.each([
    ["0 s", 0, "just now", "Just now"],
    ["59 s", 59 * S, "just now", "Just now"],
    ["61 min", 61 * MIN, "1h ago", "1 hour ago"],
    ["2 min", 2 * MIN, "2m ago", "2 minutes ago"],
    ["1 min", MIN, "1m ago", "1 minute ago"],
    ["25 h", 25 * H, "1d ago", "Yesterday"],
    ["36 h", 36 * H, "1d ago", "Yesterday"],
    ["3 days", 3 * D, "3d ago", "3 days ago"],
    ["the future (another computer's clock)", -2 * H, "just now", "Just now"],
  ])("%s", (_what, ago, card, trash) => {
    expect(cardAge(before(ago), NOW)).toBe(card);
    expect(trashAge(before(ago), NOW)).toBe(trash);
  });
});

const card = (more: Partial<Card> = {}): Card => ({
  id: "prj_1",
  name: "Night Market",
  cover: [],
  scene_count: 7,
  last_activity: before(2 * D),
  making: false,
  ...more,
});

describe("the meta line", () => {
  it.each([
    ["own film", card(), "7 scenes · 2d ago"],
    ["one scene", card({ scene_count: 1 }), "1 scene · 2d ago"],
    ["thousands", card({ scene_count: 1234 }), "1,234 scenes · 2d ago"],
    [
      "someone else's",
      card({ owner: { name: "Ben Ortiz", email: "ben@example.com", photo_url: null }, role: "viewer" }),
      "Ben's · Can view · 7 scenes · 2d ago",
    ],
    ["role names", card({ owner: { name: "Ada", email: "a@x", photo_url: null }, role: "admin" }), "Ada's · Full access · 7 scenes · 2d ago"],
    // An account signed in by password alone has no name.
    ["an owner without a name", card({ owner: { name: null, email: "ada@example.com", photo_url: null }, role: "editor" }), "ada's · Can edit · 7 scenes · 2d ago"],
  ])("%s", (_what, c, line) => expect(metaLine(c, NOW)).toBe(line));
});

describe("bring-in lines", () => {
  const b = (state: string, more = {}) => ({ state, videos: 0, pictures: 0, changes: 0, done: 0, total: 0, ...more });
  it.each([
    [b("here"), "Only on this computer", "Bring in", undefined],
    [b("waits", { videos: 1 }), "Waits for 1 video to finish", undefined, undefined],
    [b("waits", { videos: 3 }), "Waits for 3 videos to finish", undefined, undefined],
    [b("missing", { pictures: 1 }), "1 picture wasn't on this computer", undefined, undefined],
    [b("missing", { pictures: 2 }), "2 pictures weren't on this computer", undefined, undefined],
    [b("missing", { pictures: 1234 }), "1,234 pictures weren't on this computer", undefined, undefined],
    [b("unsaved", { changes: 1 }), "1 change isn't saved yet", "Retry", undefined],
    [b("unsaved", { changes: 4 }), "4 changes aren't saved yet", "Retry", undefined],
    [b("no_room"), "Not enough space on this computer", "Retry", undefined],
    [b("sending", { done: 1234, total: 5000 }), "Bringing in · 1,234 of 5,000", undefined, 1234 / 5000],
    [b("sending", { done: 9, total: 5 }), "Bringing in · 9 of 5", undefined, 1],
    // Nothing counted yet: an empty bar, not NaN.
    [b("sending", { done: 0, total: 0 }), "Bringing in · 0 of 0", undefined, 0],
  ])("%o", (bring, text, action, progress) => {
    const line = bringLine(bring);
    expect(line.text).toBe(text);
    expect(line.action?.label).toBe(action);
    expect(line.progress).toBe(progress);
  });
});
