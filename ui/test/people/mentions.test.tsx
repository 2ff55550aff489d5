import { act, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { resetBackend } from "../../src/commands/backend";
import { MentionSuggestions, writeMentions, type FilmPerson } from "../../src/people";
import { takeAccount } from "../../src/shell/account";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PEOPLE: FilmPerson[] = [
  { user_id: "usr_ada", email: "ada@x", name: "Ada Park", photo_url: null },
  { user_id: "usr_ben", email: "ben@x", name: "Ben Ortiz", photo_url: null },
  { user_id: "usr_bea", email: "bea@x", name: "Bea Lind", photo_url: null },
  // An account without a name, as the service may answer it.
  { user_id: "usr_cy", email: "cy@x", name: null as unknown as string, photo_url: null },
];

function Note({ saved }: { saved: (text: string) => void }) {
  const field = useRef<HTMLTextAreaElement>(null);
  const [value, setValue] = useState("");
  const picked = useRef<FilmPerson[]>([]);
  return (
    <>
      <textarea ref={field} value={value} onChange={(e) => setValue(e.target.value)} onBlur={() => saved(writeMentions(value, picked.current))} />
      <MentionSuggestions film="f" field={field} value={value} onPick={(v, _c, p) => (setValue(v), picked.current.push(p))} />
    </>
  );
}

describe("mention suggestions under a note field", () => {
  it("offer the film's people but the user, and a pick becomes a token when saved", async () => {
    resetBackend({ invoke: async (c) => (c === "film_people" ? PEOPLE : null), invokeBytes: async () => null, listen: async () => () => {} });
    takeAccount({ phase: "signed_in", online: true, refused: null, user: { name: "Ada Park", email: "ada@x", photo: null, initial: "A" } });
    const box = document.createElement("div");
    document.body.append(box);
    let text = "";
    const root = createRoot(box);
    await act(async () => root.render(<Note saved={(t) => (text = t)} />));
    const area = box.querySelector("textarea")!;
    const type = (value: string) =>
      act(() => {
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
        set.call(area, value);
        area.setSelectionRange(value.length, value.length);
        area.dispatchEvent(new Event("input", { bubbles: true }));
      });
    type("Look @b");
    expect([...box.querySelectorAll("[role=option]")].map((o) => o.textContent)).toEqual(["BBen Ortiz", "BBea Lind"]);
    type("Look @a");
    expect([...box.querySelectorAll("[role=option]")].map((o) => o.textContent)).toEqual(["BBea Lind"]);
    type("Look @be");
    act(() => void area.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true })));
    act(() => void area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    expect(area.value).toBe("Look @Bea Lind ");
    expect(box.querySelector("[role=option]")).toBeNull();
    act(() => void area.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(text).toBe("Look @[Bea Lind](u:usr_bea) ");
    type("Ask @cy");
    expect([...box.querySelectorAll("[role=option]")].map((o) => o.textContent)).toEqual(["Ccy@x"]);
    act(() => void area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    expect(area.value).toBe("Ask @cy@x ");
    act(() => void area.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(text).toBe("Ask @[cy@x](u:usr_cy) ");
    act(() => root.unmount());
    box.remove();
    resetBackend();
  });
});
