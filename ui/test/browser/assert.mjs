import { deepStrictEqual } from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";

export const equal = (actual, expected, what = "") => deepStrictEqual(actual, expected, what);

/** Waits until fn() on the page is truthy. */
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5_000 });

/**
 * Asserts that read() comes to answer `expected` within 5 s: for what settles a frame or a timer
 * after an action (focus given back, a selection), which a loaded machine can delay.
 */
export async function becomes(read, expected, what = "") {
  const end = Date.now() + 5_000;
  for (;;) {
    const now = await read();
    if (isDeepStrictEqual(now, expected)) return;
    if (Date.now() > end) return deepStrictEqual(now, expected, what);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}
