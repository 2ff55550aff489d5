import { deepStrictEqual } from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";

export const equal = (actual, expected, what = "") => deepStrictEqual(actual, expected, what);

// The suite runs beside the C++ build and suites, so a step's wait allows for a loaded machine:
// a lazy chunk's first load or a frame can take seconds there.
const settle = 15_000;

/** Waits until fn() on the page is truthy. */
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: settle });

/**
 * Asserts that read() comes to answer `expected` in time: for what settles a frame or a timer
 * after an action (focus given back, a selection), which a loaded machine can delay.
 */
export async function becomes(read, expected, what = "") {
  const end = Date.now() + settle;
  for (;;) {
    const now = await read();
    if (isDeepStrictEqual(now, expected)) return;
    if (Date.now() > end) return deepStrictEqual(now, expected, what);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}
