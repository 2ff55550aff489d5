import { describe, expect, it } from "vitest";
import { MockCore } from "../../src/mock";

const fresh = () => {
  const core = new MockCore();
  core.setPhase("signed_out");
  return core;
};
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the mock's browser sign-in", () => {
  it("stays open until it is finished, refused or cancelled, and answers the account then", async () => {
    const cases: [string, (core: MockCore) => void, Record<string, unknown>][] = [
      ["finished", (c) => c.account.finishSignIn(), { phase: "signed_in", refused: null }],
      ["refused", (c) => c.account.finishSignIn("kim@example.com"), { phase: "signed_out", refused: "kim@example.com", user: null }],
      ["cancelled", (c) => void c.invoke("sign_in_cancel", {}), { phase: "signed_out", refused: null, user: null }],
    ];
    for (const [name, end, answer] of cases) {
      const core = fresh();
      let done: unknown;
      const call = core.invoke("sign_in", {}).then((a) => (done = a));
      await settle();
      expect(done, name).toBeUndefined();
      expect((await core.invoke("account_state", {})) as object, name).toMatchObject({ phase: "waiting", user: null });
      end(core);
      await call;
      expect(done, name).toMatchObject(answer);
    }
  });

  it("ends at once offline, and a password sign-in gives up a waiting one", async () => {
    const core = fresh();
    core.account.setOnline(false);
    await expect(core.invoke("sign_in", {})).resolves.toMatchObject({ phase: "signed_out", online: false });
    core.account.setOnline(true);
    const waiting = core.invoke("sign_in", {});
    await settle();
    await expect(core.invoke("sign_in_password", { email: "ada.park@example.com", password: "secret" })).resolves.toMatchObject({ phase: "signed_in" });
    await expect(waiting).resolves.toBeTruthy();
    expect(core.account.finishSignIn()).toBe(false);
  });
});

describe("the mock's password sign-in", () => {
  it("answers as the service does", async () => {
    const table: [string, string, unknown][] = [
      ["ada.park@example.com", "wrong", "That email or password isn't right."],
      [" kim@example.com ", "secret", { phase: "signed_out", refused: "kim@example.com" }],
      ["ada.park@example.com", "secret", { phase: "signed_in", refused: null }],
    ];
    for (const [email, password, want] of table) {
      const core = fresh();
      core.account.refusing.add("kim@example.com");
      const got = await core.invoke("sign_in_password", { email, password }).catch((f) => f);
      if (typeof want === "string") expect(got).toBe(want);
      else expect(got).toMatchObject(want as object);
    }
  });
});

describe("the mock's sync status", () => {
  it("is sent as an event and read back; project_access has no role for a film only on this computer", async () => {
    const core = new MockCore();
    const events: unknown[] = [];
    core.listen((e) => events.push(e));
    core.account.setSync({ state: "offline", pending: 3, projects: ["prj_x"] });
    await settle();
    expect(events.at(-1)).toMatchObject({ type: "sync_status", state: "offline", pending: 3, projects: ["prj_x"] });
    await expect(core.invoke("sync_status", {})).resolves.toEqual({ state: "offline", pending: 3, projects: ["prj_x"] });
    const local = core.films.find((f) => f.account === null)!;
    const access = (await core.invoke("project_access", { projectId: local.id })) as object;
    expect(Object.keys(access)).toEqual(["development", "owner"]);
  });
});
