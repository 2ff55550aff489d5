/**
 * Streamed text cut into finished blocks (ended by a blank line, code fences kept whole) and the
 * block still being written. The text only grows while a turn streams, so each frame looks at the
 * new characters only.
 */
export class Blocks {
  private text = "";
  private blocks: string[] = [];
  /** Where the open block starts, and how far the text was searched for blank lines. */
  private from = 0;
  private searched = 0;

  of(text: string): [done: readonly string[], open: string] {
    if (!text.startsWith(this.text)) {
      this.blocks = [];
      this.from = this.searched = 0;
    }
    this.text = text;
    let grew = false;
    for (;;) {
      const at = text.indexOf("\n\n", Math.max(this.from, this.searched - 1));
      if (at < 0) break;
      this.searched = at + 2;
      const block = text.slice(this.from, at + 2);
      if ((block.match(/^\s*(```|~~~)/gm)?.length ?? 0) % 2 === 1) continue;
      if (!grew) this.blocks = this.blocks.slice();
      grew = true;
      this.blocks.push(block);
      this.from = at + 2;
    }
    this.searched = Math.max(this.searched, text.length - 1, this.from);
    return [this.blocks, text.slice(this.from)];
  }
}
