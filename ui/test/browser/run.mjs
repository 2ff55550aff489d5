// The browser suite: every *.browser.mjs beside this file exports tests as
// { name: async ({ page, url, serve }) => … }; each runs on a fresh page of one browser.
import { readdir } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { browser, buildPage, removePages, serve } from "./harness.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const files = (await readdir(here)).filter((f) => f.endsWith(".browser.mjs")).sort();
const only = process.argv[2];

// The test pages are built before the clock of any test starts.
const pages = (await readdir(new URL("./pages", import.meta.url)).catch(() => [])).filter((f) => f.endsWith(".html"));
await Promise.all(pages.map((p) => buildPage(p.replace(/\.html$/, ""))));
const site = await serve();
const chrome = await browser();
let failed = 0;
let passed = 0;
try {
  for (const file of files) {
    const tests = await import(new URL(file, import.meta.url));
    for (const [name, test] of Object.entries(tests)) {
      if (only && !name.includes(only)) continue;
      const page = await chrome.context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      const started = Date.now();
      // A test that does much work on the software renderer says how long it may take.
      const limit = test.limit ?? 30_000;
      try {
        await Promise.race([
          test({ page, url: site.url, serve }),
          new Promise((_, no) => setTimeout(() => no(new Error(`timed out after ${limit / 1000} s`)), limit)),
        ]);
        if (errors.length) throw new Error("page errors: " + errors.join("; "));
        passed += 1;
        console.log(`ok   ${file} › ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed += 1;
        console.log(`FAIL ${file} › ${name}: ${e?.stack ?? e}`);
      } finally {
        await page.close();
      }
    }
  }
} finally {
  await chrome.close();
  await site.close();
  await removePages();
}
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
