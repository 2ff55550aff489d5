import { equal, until } from "./assert.mjs";

const loaded = (page) => until(page, () => document.querySelector("main[data-loaded]")?.dataset.loaded === "yes");
const counts = (page) =>
  page.evaluate(() => {
    const n = (c) => window.__mock.core.calls.filter((x) => x.command === c).length;
    return [n("project_cards"), n("workspaces")];
  });

export async function pageLoadsTheMock({ page, url }) {
  await page.goto(url);
  await loaded(page);
  equal(await page.textContent("h1 .place-name"), "North Studio");
  equal(await page.$$eval(".card .card-name", (l) => l.map((x) => x.textContent)), ["Harbour Lights", "Garden Study"]);
}

export async function seqGapReloadsEachLoadedKeyOnce({ page, url }) {
  await page.goto(url);
  await loaded(page);
  const before = await counts(page);
  await page.evaluate(() => window.__mock.inject([{ type: "notice", seq: 40 }, { type: "notice", seq: 42 }, { type: "notice", seq: 45 }]));
  await until(page, () => window.__mock.core.calls.filter((x) => x.command === "workspaces").length > 1);
  await page.waitForTimeout(400);
  equal(await counts(page), before.map((n) => n + 1));
}
