import { equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

// Enough films for three rows at any width.
const MANY = `for (let i = 0; i < 12; i++) core.films.push({ ...core.films[0], id: "prj_many" + i, name: "Film " + (i + 1), slug: "film-" + i, cover: [], created_at: "2026-07-0" + (i % 9 + 1) + " 10:00:00" });`;

// The gaps between neighbouring cards as they show: from a cover's edge, or the foot's last line,
// to the next card's cover.
const gaps = () => {
  const cards = [...document.querySelectorAll(".card")].map((c) => {
    const cover = c.querySelector(".cover").getBoundingClientRect();
    const foot = c.lastElementChild.getBoundingClientRect();
    return { top: cover.top, left: cover.left, right: cover.right, bottom: foot.bottom, width: cover.width };
  });
  const tops = [...new Set(cards.map((r) => Math.round(r.top)))].sort((a, b) => a - b);
  const first = cards.filter((r) => Math.round(r.top) === tops[0]).sort((a, b) => a.left - b.left);
  const second = cards.filter((r) => Math.round(r.top) === tops[1]);
  const scroller = document.querySelector(".grid-scroller").getBoundingClientRect();
  return {
    columns: first.length,
    column: first.length > 1 ? Math.round(first[1].left - first[0].right) : null,
    row: Math.round(second[0].top - first[0].bottom),
    width: Math.round(first[0].width),
    left: Math.round(first[0].left - scroller.left),
    right: Math.round(scroller.right - first[first.length - 1].right),
  };
};

export async function homeKeepsTwentyPixelGapsAtEveryWidth({ page, url }) {
  for (const [width, columns] of [[800, 2], [1280, 3], [1920, 5]]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(url);
    await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
    await page.evaluate((fn) => (new Function("core", fn)(window.__mock.core), window.__mock.inject([{ type: "workspaces_changed" }])), MANY);
    await until(page, () => document.querySelectorAll(".card").length >= 9);
    await page.evaluate(() => document.fonts.ready);
    const g = await page.evaluate(gaps);
    console.log(`     home at ${width} px: ${await shot(page, `home-${width}`)} ${JSON.stringify(g)}`);
    equal([g.columns, g.column, g.row], [columns, 20, 20], `at ${width} px`);
    // The cards fill the content box: no column runs under the scroller's padding.
    equal(g.right <= 32 + 16, true, `at ${width} px the last card ends ${g.right} px from the edge`);
  }
}

export async function aCardAnswersTheHoverAndThePageHasItsIcon({ page, url }) {
  const missing = [];
  page.on("response", (r) => r.status() >= 400 && missing.push(r.url()));
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  const look = () => {
    const c = document.querySelector(".card .cover");
    const s = getComputedStyle(c);
    return s.boxShadow + " " + s.filter;
  };
  const before = await page.evaluate(look);
  await page.hover(".card .card-name");
  await page.waitForTimeout(200);
  const after = await page.evaluate(look);
  console.log(`     hover: ${await shot(page, "home-hover")}`);
  equal(before !== after, true, `the cover looks the same on hover: ${after}`);
  const icon = await page.$eval("link[rel=icon]", (l) => l.href);
  const answer = await page.request.get(icon);
  equal(answer.status(), 200, icon);
  equal(missing, []);
}
