// The assistant's text as Markdown. Raw HTML stays text (html off), pictures are not fetched, and
// links keep their address only as a title: nothing in a message can load or navigate.
import MarkdownIt from "markdown-it";

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
md.disable("image");
md.renderer.rules.link_open = (tokens, idx) => {
  const href = tokens[idx]!.attrGet("href") ?? "";
  return `<a data-link title="${md.utils.escapeHtml(href)}">`;
};

const cache = new Map<string, string>();
const CACHE_MAX = 2000;

/** The HTML of a Markdown text (remembered, since a long chat renders the same texts again). */
export function markdown(text: string, remember = true): string {
  if (!remember) return md.render(text);
  let html = cache.get(text);
  if (html === undefined) {
    html = md.render(text);
    if (cache.size >= CACHE_MAX) cache.delete(cache.keys().next().value as string);
    cache.set(text, html);
  }
  return html;
}

/**
 * Streamed text in two parts: the finished blocks (up to the last blank line outside a code
 * fence), which change only when a block ends, and the block still being written.
 */
export function splitStreamed(text: string): [done: string, open: string] {
  const at = text.lastIndexOf("\n\n");
  if (at < 0) return ["", text];
  const done = text.slice(0, at + 2);
  if ((done.match(/^\s*(```|~~~)/gm)?.length ?? 0) % 2 === 1) return ["", text];
  return [done, text.slice(at + 2)];
}
