const INTERNAL = ["database: ", "io: ", "json: ", "http: ", "image: ", "not found: ", "invalid state: "];

export const SOMETHING_WENT_WRONG = "Something went wrong. Try again.";

/** The text of any failure: a text as it is, an error's message, anything else as JSON. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

/** The one sentence the user sees for a failed command. */
export function userSentence(failure: unknown): string {
  let text = failureText(failure);
  if (text.startsWith("rejected: ")) text = text.slice("rejected: ".length);
  if (
    INTERNAL.some((p) => text.startsWith(p)) ||
    /^(TypeError|Error): /.test(text) ||
    text.includes("Failed to fetch") ||
    text.includes("NetworkError")
  ) {
    return SOMETHING_WENT_WRONG;
  }
  return text;
}
