// The canvas chunk: loaded once, when a canvas is first shown or warmed after a film opens.

export const WARM_CANVAS_AFTER = 1_500;

let chunk: Promise<unknown> | null = null;

export function loadCanvas(): Promise<unknown> {
  chunk ??= import("../canvas").catch((failure) => {
    chunk = null;
    throw failure;
  });
  return chunk;
}
