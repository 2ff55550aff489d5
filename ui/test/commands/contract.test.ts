import { describe, expect, it } from "vitest";
import contract from "../../contract/commands.json";
import { COMMANDS } from "../../src/commands/contract";
import { OP_NAMES } from "../../src/commands/names";
import { MockCore } from "../../src/mock";
import { misfit } from "../shape";

describe("the command table", () => {
  it("holds 189 operations in their sets", () => {
    const count = (set: string) => COMMANDS.filter((c) => c.set === set).length;
    expect(COMMANDS).toHaveLength(189);
    expect([count("read"), count("independent"), count("direct"), count("raw"), count("queued")]).toEqual([52, 18, 4, 3, 112]);
    expect(new Set(COMMANDS.map((c) => c.name)).size).toBe(189);
    expect(COMMANDS.map((c) => c.op)).toEqual([...OP_NAMES]);
  });

  it("gives every command its keys: camelCase arguments, or headers for the byte commands", () => {
    for (const c of COMMANDS) {
      if (c.set === "raw") expect(c.headers?.every((h) => h.startsWith("x-")), c.name).toBe(true);
      else expect(c.args?.every((k) => /^[a-z][A-Za-z]*$/.test(k)), c.name).toBe(true);
      expect(c.name).toMatch(/^[a-z_]{6,25}$/);
    }
  });
});

// One call per answered command, with arguments the sample data knows.
const FILM = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const SAMPLE: Record<string, Record<string, unknown>> = {
  set_workspace: { workspaceId: "wsp_north" },
  home_of_film: { projectId: FILM },
  create_workspace: { name: "Coast" },
  create_project: { name: " New film " },
  rename_project: { projectId: FILM, name: "Harbour" },
  delete_project: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7" },
  show_project_in_finder: { projectId: FILM },
  leave_film: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f8" },
  restore_project: { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f7" },
  bring_answer: { yes: true },
  bring_one: { projectId: FILM },
  bring_opened: { projectId: FILM },
  bring_retry: { projectId: FILM },
  patch_view_state: { patch: { "quorvella.tabs.x": [1] } },
  media_here: { projectId: FILM, hash: "ab", size: "512" },
  generate: { projectId: FILM, sceneId: "scn_1", intentId: "i-1", acceptPrice: null },
};

describe("the mock against the contract", () => {
  it("answers every command with a result shape in that shape", async () => {
    const core = new MockCore();
    const answered = contract.commands.filter((c) => "result" in c);
    expect(answered.length).toBeGreaterThanOrEqual(27);
    await core.invoke("delete_project", { projectId: "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9" });
    for (const c of answered) {
      const value = await core.invoke(c.name, SAMPLE[c.name] ?? {});
      expect(misfit(value, c.result), c.name).toBe("");
      if (c.name === "project_trash") expect(value).toHaveLength(2);
    }
  });

  it("refuses a call that lacks a key of the contract as the dispatcher does", async () => {
    await expect(new MockCore().invoke("rename_project", { projectId: FILM })).rejects.toBe(
      "invalid args `name` for command `rename_project`: command rename_project missing required key name",
    );
  });
});
