import { describe, expect, it } from "vitest";
import { MockCore } from "../../src/mock";

const OWN = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f6";
const LOCAL = "prj_0192f0a1b2c37d4e8f90a1b2c3d4e5f9";

async function film(projectId = OWN) {
  const core = new MockCore();
  const ask = (command: string, args: Record<string, unknown> = {}) =>
    core.invoke(command, { projectId, ...(command === "edit_references" ? { fromPanel: null } : {}), ...args }) as Promise<any>;
  const pictures = (await ask("list_runs", { limit: null })).flatMap((r: { images: { id: string }[] }) => r.images.map((i) => i.id));
  return { core, ask, pictures };
}

describe("the mock's composer", () => {
  it("starts from the catalogue and stores each change with a new revision", async () => {
    const { core, ask } = await film();
    const first = await ask("get_generator");
    expect(first).toMatchObject({ revision: 0, settings: { prompt: "", model_id: "nano-banana-2", aspect: "1:1", count: 4, references: [], resolution: null } });
    const events: string[] = [];
    core.listen((e) => events.push(e.type));
    // A null key changes nothing but still stores; a patch sends no window event.
    expect(await ask("patch_generator", { patch: { prompt: null, resolution: "2K" } })).toMatchObject({ revision: 1, settings: { prompt: "", resolution: "2K" } });
    await new Promise((ok) => setTimeout(ok, 0));
    expect(events).toEqual([]);
  });

  it("edits the reference strip in the core's ways and refuses in its sentences", async () => {
    const { ask, pictures } = await film();
    const [a, b, c] = pictures.map((id: string) => "img:" + id);
    for (const source of [a, b, c]) await ask("edit_references", { op: { op: "add", source }, fromPanel: true });
    const strip = async () => (await ask("get_generator")).settings.references.map((r: { source: string }) => r.source);
    const ids = (await ask("get_generator")).settings.references.map((r: { id: string }) => r.id);
    expect(ids.every((id: string) => /^r_[0-9a-f]{12}$/.test(id))).toBe(true);
    await ask("edit_references", { op: { op: "move", id: ids[2], to: 0 } });
    expect(await strip()).toEqual([c, a, b]);
    const cases: [Record<string, unknown>, string][] = [
      [{ op: "add", source: a }, "Already reference 2"],
      [{ op: "add", source: "img:img_nowhere" }, "That image isn't in this project"],
      [{ op: "add", source: "file:/etc/passwd" }, "That image isn't in this project"],
      [{ op: "remove", id: "r_000000000000" }, "That reference is no longer in the generator"],
    ];
    for (const [op, sentence] of cases) await expect(ask("edit_references", { op })).rejects.toMatch(new RegExp(sentence));
    await ask("edit_references", { op: { op: "keep_first", n: 0 } });
    expect(await strip()).toEqual([]);
  });

  it("checks settings in the core's order of obstacles", async () => {
    const { core, ask, pictures } = await film();
    const settings = (more: Record<string, unknown>) => ({ prompt: "boats", model_id: "flux-2-dev", aspect: "1:1", count: 1, references: [], resolution: null, ...more });
    const five = pictures.slice(0, 5).map((id: string) => "img:" + id);
    expect(await ask("check_settings", { settings: settings({ references: five }) })).toEqual({
      blocker: { kind: "over_cap", text: "1 reference over FLUX.2 [dev]'s limit of 4", index: null, keep: 4 },
      resolution: "1K",
      est_cost_usd: null,
    });
    expect((await ask("check_settings", { settings: settings({ prompt: "  " }) })).blocker).toMatchObject({ kind: "empty", text: "" });
    expect((await ask("check_settings", { settings: settings({ references: ["img:img_gone"] }) })).blocker).toMatchObject({ kind: "reference", index: 0 });
    core.account.setOnline(false);
    expect((await ask("check_settings", { settings: settings({}) })).blocker).toMatchObject({ kind: "offline", text: "Offline. Generate when you're back online." });
    await expect(ask("check_settings", { settings: settings({ model_id: "nope" }) })).rejects.toBe("unknown model nope");
  });

  it("asks a film only on this computer to be brought in while someone is signed in", async () => {
    const { ask } = await film(LOCAL);
    const s = { prompt: "boats", model_id: "seedream-4.5", aspect: "1:1", count: 1, references: [], resolution: "2K" };
    expect(await ask("check_settings", { settings: s })).toEqual({
      blocker: { kind: "bring_in", text: "Only on this computer. Bring it in to generate.", index: null, keep: null },
      resolution: "2K",
      est_cost_usd: 0.04,
    });
  });

  it("clears the composer after a press and reuses a run's settings", async () => {
    const { ask } = await film();
    const scene = (await ask("list_scenes"))[0].id;
    await ask("patch_generator", { patch: { prompt: "gulls" } });
    const run = await ask("generate", { sceneId: scene, intentId: "i-9", acceptPrice: null });
    expect((await ask("get_generator")).settings.prompt).toBe("");
    expect((await ask("reuse_run", { runId: run })).settings.prompt).toBe("gulls");
    await expect(ask("reuse_run", { runId: "run_gone" })).rejects.toBe("That batch no longer exists");
  });
});
