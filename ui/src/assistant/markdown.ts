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

export { Blocks } from "./blocks";
