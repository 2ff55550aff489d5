// The reference tokens of a prompt ("@img" and a position from 1), shared by both composers.

const TOKEN = /@img(\d+)(?![0-9])/g;

/**
 * The prompt with its tokens renumbered after the references went from `before` to `after`
 * (lists of reference ids in order), so each token still names its picture; the tokens of a
 * reference no longer there lose their "@".
 */
export function renumberTokens(prompt: string, before: readonly string[], after: readonly string[]): string {
  return prompt.replace(TOKEN, (token, n: string) => {
    const id = before[Number(n) - 1];
    if (id === undefined) return token;
    const to = after.indexOf(id);
    return to < 0 ? "img" + n : "@img" + (to + 1);
  });
}

/** The token for the reference at index i. */
export const tokenFor = (i: number) => "@img" + (i + 1);
