import { deepStrictEqual } from "node:assert/strict";

export const equal = (actual, expected, what = "") => deepStrictEqual(actual, expected, what);

/** Waits until fn() on the page is truthy. */
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5_000 });
