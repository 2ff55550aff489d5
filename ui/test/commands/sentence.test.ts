import { describe, expect, it } from "vitest";
import { userSentence } from "../../src/commands";

const WRONG = "Something went wrong. Try again.";

describe("the user sentence", () => {
  it.each([
    ["io: No such file or directory", WRONG],
    ["rejected: database: locked", WRONG],
    ["json: trailing text", WRONG],
    ["http: 502", WRONG],
    ["image: bad header", WRONG],
    ["not found: scene", WRONG],
    ["invalid state: run", WRONG],
    ["TypeError: x is undefined", WRONG],
    ["Error: boom", WRONG],
    ["TypeError: Failed to fetch", WRONG],
    ["NetworkError when attempting to fetch resource.", WRONG],
    ["Your disk is full. Free some space and try again.", "Your disk is full. Free some space and try again."],
    ["rejected: A project needs a name", "A project needs a name"],
    ["Errors happen", "Errors happen"],
  ])("%s", (text, shown) => expect(userSentence(text)).toBe(shown));

  it("reads error objects and other values", () => {
    expect(userSentence(new Error("You can view this film"))).toBe("You can view this film");
    expect(userSentence(new TypeError("Failed to fetch"))).toBe(WRONG);
    expect(userSentence({ code: 3 })).toBe('{"code":3}');
  });
});
