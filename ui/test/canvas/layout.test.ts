import { describe, expect, it } from "vitest";
import type { CanvasNode, Doc } from "../../src/canvas";
import {
  arrange, duplicate, filmRows, flow, grow, nothingPlaced, playFor, readingOrder, rowsNear, sceneRowHeight, stepZoom, tidyGroup,
  tidySelection, wrapInGroup, newGroup, dropTarget, moveInto, ZOOM_STEPS, type Arrange, type SceneDigest,
} from "../../src/canvas/view/layout";
import { drawnItems } from "../../src/canvas/view/actions";

const node = (id: string, x: number, y: number, w: number, h: number, more: Partial<CanvasNode> = {}): CanvasNode => ({
  id, kind: "card", parent_id: null, image_id: "img_" + id, x, y, w, h, z: 0, name: null, folded: false, data: {}, ...more,
});
const docOf = (...nodes: CanvasNode[]): Doc => ({ nodes: Object.fromEntries(nodes.map((n) => [n.id, n])), notes: {} });
const at = (d: Doc, id: string) => [d.nodes[id]!.x, d.nodes[id]!.y];

describe("zoom steps", () => {
  it.each([
    [1, 1, 2],
    [1, -1, 0.5],
    [0.3, 1, 0.5],
    [0.3, -1, 0.25],
    [64, 1, 80],
    [80, 1, 80],
    [0.1, -1, 0.1],
    [0.25, -1, 0.1],
  ])("from %s by %s gives %s", (z, dir, want) => {
    expect(stepZoom(z, dir as 1 | -1)).toBe(want);
  });
  it("keeps only the steps between 0.1 and 80", () => {
    expect(ZOOM_STEPS).toEqual([0.1, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64]);
  });
});

describe("flow layout", () => {
  it("reads rows by y, an item joining while above the first's y plus half the tallest", () => {
    const items = [
      { id: "b", x: 300, y: 10, w: 100, h: 100 },
      { id: "a", x: 0, y: 0, w: 100, h: 100 },
      { id: "c", x: 100, y: 49, w: 100, h: 100 },
      { id: "d", x: 0, y: 50, w: 100, h: 100 },
    ];
    expect(readingOrder(items).map((i) => i.id)).toEqual(["a", "c", "b", "d"]);
  });

  it("Tidy up of five cards of different heights wraps at the selection's span with 12-unit gaps", () => {
    // Spread over 0..500 wide: rows of two, the next row below the tallest plus 12.
    const d = docOf(node("a", 0, 0, 200, 100), node("b", 300, 0, 200, 150), node("c", 0, 400, 200, 80), node("d", 250, 420, 200, 120), node("e", 100, 900, 200, 60));
    const t = tidySelection(d, ["a", "b", "c", "d", "e"]);
    expect(["a", "b", "c", "d", "e"].map((id) => at(t, id))).toEqual([
      [0, 0], [212, 0],
      [0, 162], [212, 162],
      [0, 162 + 120 + 12],
    ]);
  });

  it("wraps at the widest item when it is wider than the width", () => {
    const r = flow([{ id: "a", x: 0, y: 0, w: 300, h: 10 }, { id: "b", x: 10, y: 0, w: 100, h: 10 }], 100);
    expect([...r.at.values()]).toEqual([{ x: 0, y: 0 }, { x: 0, y: 22 }]);
    expect([r.w, r.h]).toEqual([300, 32]);
  });

  it("Tidy up on a group lays out from (16, 40) and makes it the layout's height plus 56", () => {
    const g = node("g", 100, 100, 400, 240, { kind: "group", image_id: null, name: "Group 1" });
    const d = docOf(g, node("a", 200, 150, 208, 117, { parent_id: "g" }), node("b", 10, 160, 208, 117, { parent_id: "g" }), node("c", 30, 5, 100, 50, { parent_id: "g" }));
    const t = tidyGroup(d, "g");
    // c first (top row), then b and a by x; 368 wide: c and b fit, a wraps.
    expect([at(t, "c"), at(t, "b"), at(t, "a")]).toEqual([[16, 40], [128, 40], [16, 40 + 117 + 12]]);
    expect([t.nodes.g!.w, t.nodes.g!.h]).toEqual([400, 117 + 12 + 117 + 56]);
  });

  it("leaves a selection of one, and shots, as they are", () => {
    const d = docOf(node("a", 5, 5, 10, 10), node("s", 0, 0, 100, 100, { kind: "shots", image_id: null }), node("x", 50, 50, 10, 10, { kind: "shot", parent_id: "s" }));
    expect(tidySelection(d, ["a"])).toBe(d);
    expect(tidySelection(d, ["a", "x"])).toBe(d);
  });
});

describe("pushing and growing", () => {
  it("unfolding a group pushes the items below it down and grows its parent up to the top level", () => {
    const d = docOf(
      node("top", 0, 0, 600, 400, { kind: "group", image_id: null }),
      node("below-top", 0, 420, 100, 100),
      node("g", 16, 40, 300, 200, { kind: "group", image_id: null, parent_id: "top", folded: true }),
      node("a", 16, 92, 208, 117, { parent_id: "top" }),
      node("b", 16, 221, 208, 117, { parent_id: "top" }),
      node("side", 400, 92, 100, 100, { parent_id: "top" }),
    );
    const open = grow({ ...d, nodes: { ...d.nodes, g: { ...d.nodes.g!, folded: false } } }, "g");
    // a goes below g (40 + 200 + 12), b below a; side does not overlap and stays.
    expect(at(open, "a")).toEqual([16, 252]);
    expect(at(open, "b")).toEqual([16, 252 + 117 + 12]);
    expect(at(open, "side")).toEqual([400, 92]);
    // top grows to hold b with its padding, and pushes what is below it at the top level.
    expect(open.nodes.top!.h).toBe(381 + 117 + 16);
    expect(at(open, "below-top")).toEqual([0, 514 + 12]);
  });
});

describe("duplicating", () => {
  let n = 0;
  const ids = () => "copy" + ++n;
  it("puts the second copy at the same offset from the first, also after the copy was moved", () => {
    const d = docOf(node("a", 0, 0, 208, 117), node("b", 250, 0, 208, 117));
    const one = duplicate(d, ["a", "b"], null, ids);
    const [c1, c2] = one.made.copies as [string, string];
    expect(at(one.doc, c1)).toEqual([470, 0]);
    expect(at(one.doc, c2)).toEqual([720, 0]);
    const two = duplicate(one.doc, [c1, c2], one.made, ids);
    expect(at(two.doc, two.made.copies[0]!)).toEqual([940, 0]);
    // Moved by the user, the next copy repeats the offset the user made.
    const moved = { ...one.doc, nodes: { ...one.doc.nodes, [c1]: { ...one.doc.nodes[c1]!, x: 30, y: 200 }, [c2]: { ...one.doc.nodes[c2]!, x: 280, y: 200 } } };
    const three = duplicate(moved, [c1, c2], one.made, ids);
    expect(three.made.copies.map((c) => at(three.doc, c))).toEqual([[60, 400], [310, 400]]);
  });

  it("copies a group with its contents", () => {
    const d = docOf(node("g", 0, 0, 400, 240, { kind: "group", image_id: null }), node("a", 16, 40, 208, 117, { parent_id: "g" }));
    const r = duplicate(d, ["g"], null, ids);
    const copy = r.made.copies[0]!;
    const inside = Object.values(r.doc.nodes).filter((x) => x.parent_id === copy);
    expect(inside.map((x) => [x.x, x.y, x.image_id])).toEqual([[16, 40, "img_a"]]);
    expect(at(r.doc, copy)).toEqual([412, 0]);
  });
});

describe("groups", () => {
  it("names a new group after the count and centres it on the point", () => {
    const d = newGroup(docOf(node("g", 0, 0, 1, 1, { kind: "group", image_id: null })), { x: 500, y: 300 }, null, "n");
    expect(d.nodes.n).toMatchObject({ name: "Group 2", x: 300, y: 180, w: 400, h: 240 });
  });
  it("⌘G wraps a selection keeping where it is drawn", () => {
    const d = wrapInGroup(docOf(node("a", 100, 100, 208, 117), node("b", 400, 150, 208, 117)), ["a", "b"], "g");
    expect(d.nodes.g).toMatchObject({ x: 84, y: 60, w: 540, h: 223 });
    expect(at(d, "a")).toEqual([16, 40]);
  });
});

describe("dropping into groups", () => {
  const group = (id: string, x: number, y: number, w: number, h: number, more: Partial<CanvasNode> = {}) => node(id, x, y, w, h, { kind: "group", image_id: null, ...more });
  const d = docOf(
    group("outer", 0, 0, 800, 600),
    group("inner", 16, 40, 400, 300, { parent_id: "outer" }),
    group("shut", 1000, 0, 300, 200, { folded: true }),
    node("strip", 0, 800, 600, 150, { kind: "shots", image_id: null }),
    node("shot", 10, 10, 160, 90, { kind: "shot", parent_id: "strip" }),
    node("c", 900, 400, 208, 117),
    node("kid", 16, 40, 208, 117, { parent_id: "inner" }),
  );
  const drawn = drawnItems(d);
  it.each([
    ["the innermost open group under the point", 100, 100, ["c"], "inner"],
    ["its parent where the inner one ends", 600, 500, ["c"], "outer"],
    ["the board outside every group", 900, 700, ["c"], null],
    ["not a folded group", 1100, 20, ["c"], null],
    ["not a group that moves itself", 100, 100, ["inner"], "outer"],
    ["not a group inside what moves", 100, 100, ["outer"], null],
    ["not a shot's strip", 50, 850, ["c"], null],
  ])("lands in %s", (_what, x, y, moved, target) => {
    expect(dropTarget(d, drawn, x, y, moved)).toBe(target);
  });

  it("keeps where each item is drawn, from its new parent, and grows the groups around it", () => {
    // A loose card dropped into the inner group: board (900 + 4.4, 400 + 2.6) less the group's corner (16, 40).
    const into = moveInto(d, ["c"], 4.4, 2.6, "inner");
    expect(into.nodes.c).toMatchObject({ parent_id: "inner", x: 888, y: 363 });
    expect(into.nodes.inner!.w).toBe(888 + 208 + 16);
    expect(into.nodes.outer!.w).toBe(16 + 1112 + 16);
    // A child dragged out to the board is placed where it was drawn: (0 + 16 + 16 + 10, 0 + 40 + 40 + 5).
    const out = moveInto(d, ["kid"], 10, 5, null);
    expect(out.nodes.kid).toMatchObject({ parent_id: null, x: 42, y: 85 });
    // Moving within the same group only moves; a shot never leaves its strip; a group never goes inside itself.
    expect(moveInto(d, ["kid"], 3, 4, "inner").nodes.kid).toMatchObject({ parent_id: "inner", x: 19, y: 44 });
    expect(moveInto(d, ["shot"], 5, 0, "outer").nodes.shot).toMatchObject({ parent_id: "strip", x: 15 });
    expect(moveInto(d, ["outer"], 5, 0, "inner").nodes.outer).toMatchObject({ parent_id: null, x: 5 });
  });
});

describe("align and distribute", () => {
  const three = () => docOf(node("a", 0, 0, 100, 50), node("b", 205, 30, 50, 100), node("c", 90, 301, 31, 20));
  // The box: x 0..255, y 0..321.
  it.each<[Arrange, Record<string, [number, number]>]>([
    ["left", { a: [0, 0], b: [0, 30], c: [0, 301] }],
    ["centre", { a: [78, 0], b: [103, 30], c: [112, 301] }],
    ["right", { a: [155, 0], b: [205, 30], c: [224, 301] }],
    ["top", { a: [0, 0], b: [205, 0], c: [90, 0] }],
    ["middle", { a: [0, 136], b: [205, 111], c: [90, 151] }],
    ["bottom", { a: [0, 271], b: [205, 221], c: [90, 301] }],
    // gap (255 − 181) / 2 = 37: a at 0, c at 137, b at 205.
    ["across", { a: [0, 0], b: [205, 30], c: [137, 301] }],
    // gap (321 − 170) / 2 = 75.5: a 0, b 125.5 → 126, c 301.
    ["down", { a: [0, 0], b: [205, 126], c: [90, 301] }],
  ])("%s", (how, want) => {
    const d = arrange(three(), ["a", "b", "c"], how);
    expect(Object.fromEntries(["a", "b", "c"].map((id) => [id, at(d, id)]))).toEqual(want);
  });

  it("leaves shots and their items out, and changes nothing with fewer than two left", () => {
    const d = docOf(node("a", 0, 0, 100, 50), node("s", 500, 500, 50, 50, { kind: "shot" }), node("b", 300, 80, 10, 10));
    expect(arrange(d, ["a", "s"], "left")).toBe(d);
    const r = arrange(d, ["a", "s", "b"], "top");
    expect([at(r, "a"), at(r, "b"), at(r, "s")]).toEqual([[0, 0], [300, 0], [500, 500]]);
  });

  it("uses board boxes across groups and grows the group around a moved item", () => {
    const d = docOf(node("g", 100, 100, 300, 200, { kind: "group", image_id: null }), node("in", 16, 40, 100, 100, { parent_id: "g" }), node("out", 0, 600, 100, 100));
    const r = arrange(d, ["in", "out"], "bottom");
    expect(at(r, "in")).toEqual([16, 500]);
    expect(r.nodes.g!.h).toBe(616);
  });
});

describe("film canvas rows", () => {
  const scene = (id: string, shots: number, groups: number, content = true): SceneDigest => ({ id, code: id.toUpperCase(), title: "", content, shots, groups });

  it.each([
    [7, 2, false, 44 + 2 * 110 + 12 + 24 + 12 + 16],
    [7, 2, true, 44],
    [6, 0, false, 44 + 110 + 16],
    [0, 1, false, 44 + 24 + 16],
    [0, 0, false, 44 + 20 + 16],
  ])("%s shots and %s groups, folded %s: %s", (shots, groups, folded, h) => {
    expect(sceneRowHeight(shots, groups, folded)).toBe(h);
  });

  it("makes one 28-unit row of a run of empty scenes, each row 24 below the last", () => {
    const r = filmRows([scene("s1", 1, 0), scene("s2", 0, 0, false), scene("s3", 0, 0, false), scene("s4", 0, 1)], ["s4"]);
    expect(r.rows.map((x) => [x.kind, x.y, x.h])).toEqual([["scene", 0, 170], ["empty", 194, 28], ["scene", 246, 44]]);
    expect(r.rows[1]).toMatchObject({ first: "S2", last: "S3" });
    expect(r.h).toBe(290);
  });

  it("is the one 320 × 32 line when every scene is empty", () => {
    const r = filmRows([scene("a", 0, 0, false), scene("b", 0, 0, false)], []);
    expect([r.empty, r.rows.length, r.h]).toEqual([true, 0, 32]);
    expect([nothingPlaced(2), nothingPlaced(1)]).toEqual(["2 scenes · nothing placed yet", "1 scene · nothing placed yet"]);
  });

  it("draws only the rows near the view", () => {
    const scenes = Array.from({ length: 60 }, (_, i) => scene("s" + i, 0, 1));
    const { rows } = filmRows(scenes, []);
    // Each row 84 tall, 108 apart; the view 0..800 at zoom 1 widened by 400 either side.
    const near = rowsNear(rows, 0, { y: 0, zoom: 1, height: 800 });
    expect(near.length).toBe(12);
    expect(rowsNear(rows, 5000, { y: 0, zoom: 1, height: 800 })).toEqual([]);
  });
});

describe("the shot player's seconds", () => {
  it.each([
    ["abc", 3000],
    ["0", 500],
    ["2,5", 2500],
    ["", 3000],
    [1e9, 600000],
    [0.2, 500],
  ])("%s plays %s ms", (typed, ms) => {
    expect(playFor(typed)).toBe(ms);
  });
});

describe("the camera", () => {
  it("zooms one step around the centre and not past the range's ends", async () => {
    const { zoomStepped, fitBox, toBoard } = await import("../../src/canvas/view/camera");
    const v = { x: 100, y: 50, zoom: 1 };
    const z = zoomStepped(v, 1, 800, 600);
    expect(z.zoom).toBe(2);
    expect(toBoard(z, 400, 300)).toEqual(toBoard(v, 400, 300));
    const top = { x: 3, y: 4, zoom: 80 };
    expect(zoomStepped(top, 1, 800, 600)).toBe(top);
    const bottom = { x: 3, y: 4, zoom: 0.1 };
    expect(zoomStepped(bottom, -1, 800, 600)).toBe(bottom);
    // Fitting a 672 × 100 box into 800 × 600 with 64 around it: zoom 1, the box centred.
    expect(fitBox({ x: 0, y: 0, w: 672, h: 100 }, 800, 600)).toEqual({ zoom: 1, x: -64, y: -250 });
  });
});
