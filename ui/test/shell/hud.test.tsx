import { act, useState } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { Dialog, MenuHost, openMenu, Popover } from "../../src/shell/hud";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function mount(node: React.ReactNode) {
  const portal = document.createElement("div");
  portal.id = "hud-portal";
  const box = document.createElement("div");
  document.body.append(box, portal);
  const root = createRoot(box);
  act(() => root.render(node));
  return {
    portal,
    done: () => (act(() => root.unmount()), box.remove(), portal.remove()),
  };
}
const tab = (shift = false) =>
  act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true })));
const focusedText = () => (document.activeElement as HTMLElement | null)?.textContent;

describe("the popover", () => {
  it("opens in hud-portal and Tab cycles inside it", async () => {
    vi.useFakeTimers();
    const m = mount(
      <Popover label="Share" trigger={<button type="button">Open</button>}>
        <button type="button">One</button>
        <button type="button">Two</button>
      </Popover>,
    );
    act(() => (document.querySelector("button") as HTMLButtonElement).click());
    await act(() => vi.advanceTimersByTimeAsync(20));
    const box = m.portal.querySelector('[role="dialog"][aria-label="Share"]');
    expect(box).not.toBeNull();
    (box!.querySelectorAll("button")[1] as HTMLButtonElement).focus();
    tab();
    expect(focusedText()).toBe("One");
    tab(true);
    expect(focusedText()).toBe("Two");
    m.done();
    vi.useRealTimers();
  });
});

describe("the dialog", () => {
  it("closes on Escape and gives focus back to what had it", async () => {
    vi.useFakeTimers();
    function Screen() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            Ask
          </button>
          {open && (
            <Dialog label="Rename" onClose={() => setOpen(false)}>
              <input aria-label="Name" autoFocus />
              <button type="button">Save</button>
            </Dialog>
          )}
        </>
      );
    }
    const m = mount(<Screen />);
    const ask = document.querySelector("button") as HTMLButtonElement;
    ask.focus();
    act(() => ask.click());
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(m.portal.querySelector('[role="dialog"][aria-label="Rename"]')).not.toBeNull();
    expect(document.activeElement?.getAttribute("aria-label"), "the dialog's own field keeps focus").toBe("Name");
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(m.portal.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(ask);
    m.done();
    vi.useRealTimers();
  });
});

describe("the menu", () => {
  it("closes on Escape wherever the focus is, before a popover under it sees the key", async () => {
    vi.useFakeTimers();
    const m = mount(
      <>
        <Popover label="Share" open trigger={<button type="button">Open</button>}>
          <button type="button">One</button>
        </Popover>
        <MenuHost />
      </>,
    );
    // Only disabled items: the focus stays where the click left it.
    act(() => openMenu("Open a scene in a new tab", [{ label: "Every scene is open", disabled: true, run: () => {} }], 10, 10));
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(m.portal.querySelector('[role="menu"]')).not.toBeNull();
    expect(m.portal.querySelector('[role="menu"]')!.contains(document.activeElement)).toBe(false);
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(m.portal.querySelector('[role="menu"]')).toBeNull();
    expect(m.portal.querySelector('[role="dialog"][aria-label="Share"]')).not.toBeNull();
    m.done();
    vi.useRealTimers();
  });
});
