import { afterEach, describe, expect, it, vi } from "vitest";
import { generateAtPrice, isStateRefusal, NOT_PRICED, pressGuard, pressWhenSaved, priceOf, SAVED_WAIT, SAVING } from "../../src/commands";

describe("a changed price", () => {
  it.each([
    ["0.48", 0.48],
    ["2", 2],
    ["0", 0],
    [".5", 0.5],
    ["", null],
    ["Infinity", null],
    ["unknown", null],
    ["-1", null],
    ["NaN", null],
    ["1e400", null],
    [" 3", null],
    ["0x10", null],
  ])("%j reads as %j", (text, price) => expect(priceOf(text)).toBe(price));

  it("asks for $0.48 and presses again with the same intent at that price", async () => {
    const sent: (number | null)[] = [];
    const send = vi.fn(async (accept: number | null) => {
      sent.push(accept);
      if (accept === null) throw "price_changed:0.48";
      return "run_1";
    });
    const confirm = vi.fn(async () => true);
    await expect(generateAtPrice(send, confirm)).resolves.toBe("run_1");
    expect(confirm).toHaveBeenCalledWith("The price changed to $0.48", "Generate · $0.48");
    expect(sent).toEqual([null, 0.48]);
  });

  it("reports nothing when declined, and a sentence when the price is no number", async () => {
    const send = vi.fn(async () => Promise.reject("price_changed:0.5"));
    await expect(generateAtPrice(send, async () => false)).resolves.toBeUndefined();
    expect(send).toHaveBeenCalledTimes(1);
    for (const bad of ["price_changed:", "price_changed:unknown", "price_changed:Infinity"]) {
      await expect(generateAtPrice(() => Promise.reject(bad), async () => true)).rejects.toBe(NOT_PRICED);
    }
    await expect(generateAtPrice(() => Promise.reject("You can view this film"), async () => true)).rejects.toBe(
      "You can view this film",
    );
  });
});

describe("the press guard", () => {
  it("sends one generation for a double click and none while the last press runs", async () => {
    const busy: boolean[] = [];
    const guard = pressGuard((b) => busy.push(b));
    let finish!: () => void;
    const run = vi.fn((_intent: string) => new Promise<void>((r) => (finish = r)));
    const first = guard.press({ detail: 1 }, run);
    expect(guard.press({ detail: 2 }, run)).toBeUndefined();
    expect(guard.press({ detail: 1 }, run)).toBeUndefined();
    expect(guard.busy).toBe(true);
    finish();
    await first;
    expect(busy).toEqual([true, false]);
    expect(run).toHaveBeenCalledTimes(1);
    void guard.press(undefined, run);
    const [a, b] = run.mock.calls.map((c) => c[0]);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b).not.toBe(a);
  });
});

describe("refusals that are states", () => {
  it.each([
    ["Today's limit reached. Ask the studio to raise it.", true],
    ["This account has reached today's limit.", true],
    ["Offline. Generate when you're back online.", true],
    ["Saving your last changes…", true],
    ["Sign in to keep saving", true],
    ["Update to keep saving", true],
    ["Sign in to keep saving.", false],
    ["You can view this film", false],
  ])("%s", (text, state) => expect(isStateRefusal(text)).toBe(state));
});

describe("a press while the film saves", () => {
  afterEach(() => vi.useRealTimers());

  it("goes again once the film is saved, and again a moment later when the core hadn't counted it yet", async () => {
    vi.useFakeTimers();
    const answers = [SAVING, SAVING, "ok"];
    const press = vi.fn(async () => {
      const a = answers.shift()!;
      if (a === SAVING) throw a;
      return a;
    });
    let saved!: (ok: boolean) => void;
    const waits: number[] = [];
    const pressing = pressWhenSaved(press, (most) => (waits.push(most), new Promise<boolean>((r) => (saved = r))));
    await vi.advanceTimersByTimeAsync(0);
    expect(press).toHaveBeenCalledTimes(1);
    saved(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(press).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(499);
    expect(waits).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    saved(true);
    await expect(pressing).resolves.toBe("ok");
    expect(press).toHaveBeenCalledTimes(3);
    expect(waits[0]).toBe(SAVED_WAIT);
  });

  it("lets the refusal stand when the film isn't saved in time, and any other refusal at once", async () => {
    const still = vi.fn(async () => Promise.reject(SAVING));
    await expect(pressWhenSaved(still, async () => false)).rejects.toBe(SAVING);
    expect(still).toHaveBeenCalledTimes(1);
    const offline = vi.fn(async () => Promise.reject("Offline. Generate when you're back online."));
    const saved = vi.fn(async () => true);
    await expect(pressWhenSaved(offline, saved)).rejects.toBe("Offline. Generate when you're back online.");
    expect(saved).not.toHaveBeenCalled();
  });
});
