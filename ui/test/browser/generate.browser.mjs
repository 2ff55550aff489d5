import { equal, until } from "./assert.mjs";
import { shot } from "./harness.mjs";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";

const calls = (page, command) => page.evaluate((c) => window.__mock.core.calls.filter((x) => x.command === c).map((x) => x.args), command);
const toast = (page, text) => until(page, (t) => document.querySelector("[role=status] .toast-text")?.textContent === t, text);

async function openGenerate(page, url) {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await until(page, () => document.querySelector("main[data-screen=home]")?.dataset.loaded === "yes");
  await page.click(`.card[data-id="${HARBOUR}"]`);
  await until(page, () => document.querySelector("[data-composer] textarea") !== null);
  await until(page, () => document.querySelectorAll(".batch").length > 0);
}

export async function theComposerGeneratesOnceAndTheBatchGoesThroughItsStates({ page, url }) {
  await openGenerate(page, url);
  await page.evaluate(() => window.__mock.holdRuns(true));
  const prompt = page.locator("[data-composer] textarea");
  await prompt.fill("A red boat at the pier, dawn");
  await until(page, () => !document.querySelector("button[title='Generate (Enter)']").disabled);
  await page.dblclick("button[title='Generate (Enter)']");
  await until(page, () => document.querySelector(".batch [data-run-status]")?.textContent === "Starting");
  equal((await calls(page, "generate")).length, 1);
  for (const word of ["Waiting", "Making", "Finishing"]) {
    await page.evaluate(() => window.__mock.stepRuns());
    await until(page, (w) => document.querySelector(".batch [data-run-status]")?.textContent === w, word);
  }
  await page.evaluate(() => window.__mock.stepRuns());
  await until(page, () => document.querySelector(".batch")?.dataset.status === "done" && document.querySelectorAll(".batch:first-child .picture").length > 0);
  await shot(page, "generate-batches");
}
