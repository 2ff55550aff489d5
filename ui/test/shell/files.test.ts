import { afterEach, describe, expect, it, vi } from "vitest";
import { enterShell } from "../shell-script";

afterEach(() => {
  delete window.quorvellaShell;
  vi.resetModules();
});

describe("file dialogs and drops", () => {
  it("inside the shell each is one call of the shell's dialogs with its options", async () => {
    const asked: unknown[] = [];
    const answers: Record<string, unknown> = { save: "/home/ada/Harbour.png", open: ["/home/ada/a.png", "/home/ada/b.heic"] };
    const w = enterShell(async (m) => {
      const message = JSON.parse(m as string);
      asked.push(message);
      return JSON.stringify(message.args.directory ? "/home/ada/Exports" : answers[message.shell] ?? null);
    });
    const files = await import("../../src/files");
    expect(await files.savePicture("Harbour.png")).toBe("/home/ada/Harbour.png");
    expect(await files.chooseExportFolder()).toBe("/home/ada/Exports");
    expect(await files.pickImages()).toEqual(["/home/ada/a.png", "/home/ada/b.heic"]);
    expect(asked).toEqual([
      { shell: "save", args: { defaultPath: "Harbour.png", filters: [{ name: "PNG image", extensions: ["png"] }] } },
      { shell: "open", args: { directory: true, multiple: false, canCreateDirectories: true, title: "Export project" } },
      { shell: "open", args: { multiple: true, filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp", "heic", "heif", "HEIC"] }] } },
    ]);

    const drops: unknown[] = [];
    files.onFileDrop((d) => drops.push(d));
    w.__quorvellaDeliver([
      ["file-drop", { kind: "enter", x: 10, y: 20, paths: ["/a.pdf"] }],
      ["file-drop", { kind: "drop", x: 11, y: 21, paths: ["/a.pdf"] }],
      ["file-drop", { kind: "cancel", x: 5, y: 5, paths: ["/a.pdf"] }],
    ]);
    expect(drops).toEqual([
      { kind: "over", x: 10, y: 20, paths: ["/a.pdf"] },
      { kind: "drop", x: 11, y: 21, paths: ["/a.pdf"] },
      { kind: "leave", x: 0, y: 0, paths: [] },
    ]);
  });

  it("outside the shell each gives its fixed answer and nothing is dropped", async () => {
    const files = await import("../../src/files");
    expect(await files.savePicture("p.png")).toBe("/mock/downloads/p.png");
    expect(await files.chooseImagesFolder()).toBe("/mock/downloads");
    expect(await files.chooseExportFolder()).toBe("/mock/exports");
    expect(await files.pickDocuments()).toEqual(["/mock/downloads/script.pdf"]);
    expect(typeof files.onFileDrop(() => {})).toBe("function");
  });
});
