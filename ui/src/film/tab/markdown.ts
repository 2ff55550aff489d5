// The Brief's Markdown, read into and written from the editor's document (the editor's node names).

import MarkdownIt from "markdown-it";
import { MarkdownParser, MarkdownSerializer, defaultMarkdownSerializer as d, type MarkdownSerializerState } from "prosemirror-markdown";
import type { Node, Schema } from "@tiptap/pm/model";

type Token = { attrGet(name: string): string | null; tag: string; info: string };

export function markdownParser(schema: Schema): MarkdownParser {
  return new MarkdownParser(schema, MarkdownIt("commonmark", { html: false }), {
    blockquote: { block: "blockquote" },
    paragraph: { block: "paragraph" },
    list_item: { block: "listItem" },
    bullet_list: { block: "bulletList" },
    ordered_list: { block: "orderedList", getAttrs: (t: Token) => ({ start: Number(t.attrGet("start") ?? 1) }) },
    heading: { block: "heading", getAttrs: (t: Token) => ({ level: Number(t.tag.slice(1)) }) },
    code_block: { block: "codeBlock", noCloseToken: true },
    fence: { block: "codeBlock", getAttrs: (t: Token) => ({ language: t.info || null }), noCloseToken: true },
    hr: { node: "horizontalRule" },
    hardbreak: { node: "hardBreak" },
    em: { mark: "italic" },
    strong: { mark: "bold" },
    code_inline: { mark: "code", noCloseToken: true },
    link: { mark: "link", getAttrs: (t: Token) => ({ href: t.attrGet("href"), title: t.attrGet("title") || null }) },
    // The editor has no pictures: an image's Markdown keeps only its words.
    image: { ignore: true, noCloseToken: true },
  });
}

function orderedList(state: MarkdownSerializerState, node: Node): void {
  const start = Number(node.attrs.start) || 1;
  const width = String(start + node.childCount - 1).length;
  state.renderList(node, state.repeat(" ", width + 2), (i) => {
    const n = String(start + i);
    return state.repeat(" ", width - n.length) + n + ". ";
  });
}

export const markdownSerializer = new MarkdownSerializer(
  {
    blockquote: d.nodes.blockquote!,
    codeBlock(state, node) {
      state.write("```" + (node.attrs.language ?? "") + "\n");
      state.text(node.textContent, false);
      state.ensureNewLine();
      state.write("```");
      state.closeBlock(node);
    },
    heading: d.nodes.heading!,
    horizontalRule: d.nodes.horizontal_rule!,
    bulletList: (state, node) => state.renderList(node, "  ", () => "- "),
    orderedList,
    listItem: d.nodes.list_item!,
    paragraph: d.nodes.paragraph!,
    hardBreak: d.nodes.hard_break!,
    text: d.nodes.text!,
  },
  {
    italic: d.marks.em!,
    bold: d.marks.strong!,
    code: d.marks.code!,
    link: d.marks.link!,
    strike: { open: "~~", close: "~~", mixable: true, expelEnclosingWhitespace: true },
    // Markdown has no underline: the words stay, the mark goes.
    underline: { open: "", close: "" },
  },
);

// The editor's lists carry no looseness: they are written tight, as people type them.
export const toMarkdown = (doc: Node): string => markdownSerializer.serialize(doc, { tightLists: true });
