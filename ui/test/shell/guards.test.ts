import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installGuards, takenByDialog } from "../../src/shell/guards";

let uninstall: () => void;
let seen: string[];
const record = (e: KeyboardEvent) => seen.push((e.repeat ? "held " : "") + e.key);

beforeEach(() => {
  document.body.innerHTML = '<input id="field"><div id="canvas" tabindex="0"></div>';
  uninstall = installGuards(window);
  seen = [];
  window.addEventListener("keydown", record);
});
afterEach(() => {
  window.removeEventListener("keydown", record);
  uninstall();
  document.body.innerHTML = "";
});

function press(target: string, key: string, more: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...more });
  document.getElementById(target)!.dispatchEvent(e);
  return e;
}

describe("the key guard", () => {
  it("held keys repeat only where they should", () => {
    for (const [target, key, more] of [
      ["canvas", "l", {}],
      ["canvas", "l", { repeat: true }],
      ["canvas", "ArrowLeft", { repeat: true }],
      ["canvas", "z", { repeat: true, ctrlKey: true }],
      ["canvas", "=", { repeat: true }],
      ["field", "Enter", {}],
      ["field", "Enter", { repeat: true }],
      ["field", "Enter", { repeat: true, shiftKey: true }],
      ["field", "a", { repeat: true }],
    ] as const) {
      press(target, key, more);
    }
    expect(seen).toEqual(["l", "held ArrowLeft", "held z", "held =", "Enter", "held Enter", "held a"]);
  });

  it("Backspace outside a field does nothing; in a field it edits", () => {
    expect(press("canvas", "Backspace").defaultPrevented).toBe(true);
    expect(press("canvas", "Backspace", { repeat: true }).defaultPrevented).toBe(true);
    expect(press("field", "Backspace").defaultPrevented).toBe(false);
  });

  it("an open dialog or menu takes every key; a viewer does not", () => {
    expect(takenByDialog(press("canvas", "l"))).toBe(false);
    document.body.insertAdjacentHTML("beforeend", '<div role="dialog" data-viewer id="viewer"></div>');
    expect(takenByDialog(press("canvas", "l"))).toBe(false);
    document.body.insertAdjacentHTML("beforeend", '<div role="menu"></div>');
    expect(takenByDialog(press("canvas", "l"))).toBe(true);
  });
});

describe("the composition guard", () => {
  it("Enter and Escape while composing never reach the page, except inside the rich-text editor", () => {
    document.body.insertAdjacentHTML("beforeend", '<div data-rich-text><p id="editor" contenteditable="true"></p></div>');
    press("field", "Enter", { isComposing: true });
    press("field", "Escape", { keyCode: 229 } as KeyboardEventInit);
    const inEditor = press("editor", "Enter", { isComposing: true });
    press("field", "Enter");
    expect(seen).toEqual(["Enter", "Enter"]);
    expect(takenByDialog(inEditor)).toBe(true);
  });
});

describe("the scroll marker", () => {
  it("marks a scrolled element until a second after its last scroll", () => {
    vi.useFakeTimers();
    try {
      const box = document.getElementById("canvas")!;
      box.dispatchEvent(new Event("scroll"));
      expect(box.hasAttribute("data-scrolling")).toBe(true);
      vi.advanceTimersByTime(900);
      box.dispatchEvent(new Event("scroll"));
      vi.advanceTimersByTime(900);
      expect(box.hasAttribute("data-scrolling")).toBe(true);
      vi.advanceTimersByTime(200);
      expect(box.hasAttribute("data-scrolling")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
