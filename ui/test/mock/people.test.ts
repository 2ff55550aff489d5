import { describe, expect, it } from "vitest";
import { MockCore } from "../../src/mock";

const HARBOUR = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const NIGHT = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8";
const GARDEN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9";

describe("the mock's people", () => {
  it("refuses member changes in the core's sentences", async () => {
    const core = new MockCore();
    const change = (command: string, args: Record<string, unknown>) => core.invoke(command, { projectId: HARBOUR, role: "editor", ...args });
    const cases: [string, Record<string, unknown>, string, (() => void)?][] = [
      ["invite_member", { email: " ADA.park@example.com " }, "That's you."],
      ["invite_member", { email: "fay.lind@example.com" }, "fay.lind@example.com is already invited."],
      ["invite_member", { email: "dev.raman@example.com" }, "Dev is already in this film, with Full access."],
      ["invite_member", { email: "not an address" }, "That isn't an email address"],
      ["invite_member", { email: "x@y.z", role: "boss" }, "That access isn't available"],
      ["set_member_role", { email: "nobody@example.com" }, "They're not in this film"],
      ["set_member_role", { email: "ben.ortiz@example.com", role: "viewer" }, "To give them less, change it in North Studio."],
      ["remove_member", { projectId: NIGHT, email: "ben.ortiz@example.com" }, "You can view this film"],
      ["project_members", { projectId: GARDEN }, "This film is only on this computer"],
      ["set_member_role", { email: "dev.raman@example.com" }, "Only the owner can change Full access.", () => core.setRole("admin", HARBOUR)],
      ["invite_member", { email: "x@y.z" }, "Offline. Change it when you're back online.", () => core.account.setOnline(false)],
      ["project_members", {}, "Sign in to share", () => core.setPhase("signed_out")],
    ];
    for (const [command, args, sentence, before] of cases) {
      before?.();
      await expect(change(command, args), sentence).rejects.toBe(sentence);
    }
  });

  it("answers the member list with the change and announces it; people search leaves out nobody it matches", async () => {
    const core = new MockCore();
    const seen: string[] = [];
    core.listen((e) => seen.push(e.type));
    const answer = (await core.invoke("set_member_role", { projectId: HARBOUR, email: "ben.ortiz@example.com", role: "admin" })) as { members: { email: string; role: string }[] };
    expect(answer.members.find((m) => m.email === "ben.ortiz@example.com")?.role).toBe("admin");
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(["project_context_changed"]);
    expect(await core.invoke("people_search", { q: "  " })).toEqual([]);
    expect(await core.invoke("people_search", { q: "RAMAN" })).toEqual([{ email: "dev.raman@example.com", name: "Dev Raman", photo_url: null }]);
    await expect(core.invoke("invite_workspace_member", { workspaceId: "wsp_drafts", email: "x@y.z", role: "editor" })).rejects.toBe("Drafts are yours alone");
  });

  it("banners a mention once, and never one read", async () => {
    const core = new MockCore();
    core.bell.add({ id: "n1", project_id: HARBOUR, film: "Harbour Lights", kind: "mention", actor: "Ben Ortiz", place: "S01", text: "@[Ada Park](u:usr_ada) look" });
    core.bell.add({ id: "n2", project_id: HARBOUR, film: "Harbour Lights", kind: "mention", actor: "Ben Ortiz", place: "S01", read: true });
    expect(await core.invoke("notification_banner", { id: "n1" })).toEqual(["Ben Ortiz mentioned you in S01", "@Ada Park look"]);
    expect(await core.invoke("notification_banner", { id: "n1" })).toBeNull();
    expect(await core.invoke("notification_banner", { id: "n2" })).toBeNull();
  });
});
