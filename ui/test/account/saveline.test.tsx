import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SaveLine, useGenerationGate } from "../../src/account";
import { saveState, unsentTitle } from "../../src/account/texts";
import { resetBackend } from "../../src/commands/backend";
import { mockBackend, type MockCore } from "../../src/mock";
import { takeAccount } from "../../src/shell/account";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const ADA = { name: "Ada Park", email: "ada.park@example.com", initial: "A", photo: null };

let core: MockCore;
let root: Root;
let box: HTMLElement;

function Gate() {
  const g = useGenerationGate(FILM);
  return <p data-wait={String(g.wait)}>{g.text}</p>;
}

// One back end for the file: the page follows the sync status once.
resetBackend(mockBackend(true));

beforeEach(async () => {
  vi.useFakeTimers();
  core = window.__mock!.core;
  core.account.sync = { state: "saved", pending: 0, projects: [] };
  takeAccount({ phase: "signed_in", user: ADA, online: true, refused: null });
  box = document.createElement("div");
  document.body.append(box);
  root = createRoot(box);
  await act(async () => root.render(<><SaveLine /><Gate /></>));
  await act(() => vi.advanceTimersByTimeAsync(10));
  await sync("saved");
  // What the last case left fades out.
  await wait(200);
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
  vi.useRealTimers();
});

// The mock delivers its events after the current task.
const sync = (state: string, pending = 0, projects: string[] = []) =>
  act(async () => {
    core.account.setSync({ state, pending, projects });
    await vi.advanceTimersByTimeAsync(0);
  });
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const line = () => {
  const el = box.querySelector<HTMLElement>(".save-line");
  if (!el) return null;
  return [el.dataset.state, el.querySelector(".save-label")?.textContent, el.querySelector(".save-extra")?.textContent ?? ""].join(" | ");
};
const gate = () => [box.querySelector("p")!.dataset.wait, box.querySelector("p")!.textContent].join(" | ");

describe("the save line", () => {
  it("shows saving only after 5 s without a break, and fades for 120 ms when it goes", async () => {
    await sync("saving", 12, [FILM]);
    await wait(3_000);
    expect(line()).toBeNull();
    await sync("saved");
    await wait(3_000);
    expect(line(), "a 3 s burst showed").toBeNull();

    await sync("saving", 1234, [FILM]);
    await wait(4_990);
    expect(line()).toBeNull();
    await wait(10);
    expect(line()).toBe("saving | Saving | 1,234 left");
    await wait(1_000);
    await sync("saved");
    expect(box.querySelector(".save-line.fading"), "fades").not.toBeNull();
    await wait(119);
    expect(line()).toBe("saving | Saving | 1,234 left");
    await wait(1);
    expect(line()).toBeNull();
  });

  it.each([
    ["offline with 1", "offline", 1, "offline | Offline | 1 on this computer", "1 change is kept on this computer"],
    ["offline with 3", "offline", 3, "offline | Offline | 3 on this computer", "3 changes are kept on this computer"],
    ["offline with none", "offline", 0, "offline | Offline | ", "You're offlineGenerate needs a connection."],
    ["update", "update", 2, "update | Update to keep saving | ", ""],
    ["sign_in", "sign_in", 2, "sign_in | Sign in to keep saving | ", ""],
    ["saved", "saved", 0, null, ""],
  ])("%s", async (_what, state, pending, shown, note) => {
    await sync(state, pending);
    expect(line()).toBe(shown);
    expect(box.querySelector(".save-note")?.textContent ?? "").toContain(note);
  });

  it("puts sign_in over update over offline, and an ended session is sign_in", async () => {
    const table: [string, string, string | null][] = [
      ["sign_in", "signed_in", "sign_in"],
      ["update", "ended", "sign_in"],
      ["offline", "waiting", "sign_in"],
      ["update", "signed_in", "update"],
      ["offline", "signed_in", "offline"],
      ["saved", "signed_in", null],
    ];
    for (const [state, phase, want] of table) {
      expect(saveState({ state, pending: 1, projects: [] }, { phase, user: ADA }), `${state} ${phase}`).toBe(want);
    }
    // A first browser sign-in (no person yet) is the sign-in screen's, not the save line's.
    expect(saveState({ state: "saved", pending: 0, projects: [] }, { phase: "waiting", user: null })).toBeNull();
    takeAccount({ phase: "ended", user: ADA, online: true, refused: null });
    await sync("update", 1);
    expect(line()).toBe("sign_in | Sign in to keep saving | ");
  });
});

describe("the generation gate", () => {
  it("waits while the film has unsent changes, saying why; the saving text only after 300 ms", async () => {
    expect(gate()).toBe("false | ");
    await sync("saving", 1, [FILM]);
    expect(gate()).toBe("true | ");
    await wait(299);
    expect(gate(), "text before 300 ms").toBe("true | ");
    await wait(1);
    expect(gate()).toBe("true | Saving your last changes…");
    await sync("offline", 1, [FILM]);
    expect(gate()).toBe("true | Offline. Generate when you're back online.");
    await sync("update", 1, [FILM]);
    expect(gate()).toBe("true | Update to keep saving");
    await sync("sign_in", 1, [FILM]);
    expect(gate()).toBe("true | Sign in to keep saving");
    await sync("offline", 1, ["prj_other"]);
    expect(gate(), "another film's changes").toBe("false | ");
  });
});

describe("the sign-out question", () => {
  it.each([
    [1, "1 change isn't saved yet"],
    [2, "2 changes aren't saved yet"],
    [1234, "1,234 changes aren't saved yet"],
  ])("%i", (n, title) => expect(unsentTitle(n)).toBe(title));
});
