import { afterEach, beforeEach, expect, it } from "vitest";
import { dropHeldKeys, holdKeys, holdingKeys, offerField, typeInto } from "../../src/shell/heldKeys";

let field: HTMLTextAreaElement;
let sent: string[];
let offer: () => void;

beforeEach(() => {
  document.body.innerHTML = '<div class="note"><textarea></textarea><button>Add</button></div><div id="board" tabindex="0"></div><input id="other">';
  field = document.querySelector("textarea")!;
  sent = [];
  // Enter sends what the field holds, as a note's does.
  field.addEventListener("keydown", (e) => e.key === "Enter" && (e.preventDefault(), sent.push(field.value), (field.value = "")));
  document.getElementById("board")!.focus();
  holdKeys(".note");
  offer = offerField(field, typeInto(field));
});
afterEach(() => {
  offer();
  dropHeldKeys(".note");
  document.body.innerHTML = "";
});

/** Keys typed where the focus is (the board, before the field has it). */
const type = (keys: string[]) => {
  for (const key of keys) (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
};
const chars = (text: string) => [...text];

it("lands the held keys in the field once it has the focus, in order, each as typed there", () => {
  for (const [keys, value, notes] of [
    [chars("Warm light"), "Warm light", []],
    [[...chars("Warm lightx"), "Backspace"], "Warm light", []],
    // Enter is the field's own: it sends, and what follows goes into the field sent from.
    [[...chars("Warm"), "Enter", ...chars("er")], "er", ["Warm"]],
    // Keys that aren't text pass by and are not held.
    [["ArrowLeft", ...chars("ok")], "ok", []],
  ] as [string[], string, string[]][]) {
    field.value = "";
    sent = [];
    holdKeys(".note");
    document.getElementById("board")!.focus();
    type(keys);
    expect(field.value).toBe("");
    field.focus();
    expect([field.value, sent, holdingKeys()]).toEqual([value, notes, false]);
  }
});

it("drops everything held when the field doesn't come, and only its own holding", () => {
  const ends: [string, () => void][] = [
    ["Escape", () => type(["Escape"])],
    ["a press elsewhere", () => document.getElementById("board")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))],
    ["its screen going", () => dropHeldKeys(".note")],
    ["the focus in another field", () => (document.getElementById("other")!.focus(), type(["x"]))],
  ];
  for (const [why, end] of ends) {
    holdKeys(".note");
    document.getElementById("board")!.focus();
    type(chars("lost"));
    end();
    expect(holdingKeys(), why).toBe(false);
    field.focus();
    expect(field.value, why).toBe("");
    field.blur();
  }
  // A press inside what it holds for keeps the keys; another's drop leaves them.
  holdKeys(".note");
  document.getElementById("board")!.focus();
  type(chars("kept"));
  document.querySelector("button")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  dropHeldKeys(".brief");
  field.focus();
  expect(field.value).toBe("kept");
});

it("lets keys with a modifier and keys during composition through", () => {
  const seen: boolean[] = [];
  const watch = (e: KeyboardEvent) => seen.push(e.defaultPrevented);
  window.addEventListener("keydown", watch);
  for (const more of [{ ctrlKey: true }, { metaKey: true }, { altKey: true }, { isComposing: true }, {}])
    document.getElementById("board")!.dispatchEvent(new KeyboardEvent("keydown", { key: "w", bubbles: true, cancelable: true, ...more }));
  window.removeEventListener("keydown", watch);
  // The plain key was held: taken from the page, so only the capture listeners saw it.
  expect(seen).toEqual([false, false, false, false]);
});
