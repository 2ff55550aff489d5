import { IN_SHELL, type FileDialogOptions, type ShellBridge, type ShellFileDrop } from "../commands/bridge";
import { MOCK_DOCUMENT, MOCK_DOWNLOADS, MOCK_EXPORTS, MOCK_PICTURE } from "./answers";

export { MOCK_DOCUMENT, MOCK_DOWNLOADS, MOCK_EXPORTS, MOCK_PICTURE } from "./answers";

const IMAGES = ["png", "jpg", "jpeg", "webp", "heic", "heif", "HEIC"];
const DOCUMENTS = [
  "pdf", "docx", "fdx", "fountain", "spmd", "txt", "md", "markdown", "rtf", "xlsx", "xlsm", "xls", "ods", "csv", "tsv",
  "png", "jpg", "jpeg", "webp", "heic", "heif",
];

const bridge = (): ShellBridge => window.quorvellaShell!;
const paths = (chosen: string | string[] | null): string[] => (chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]);
const one = (chosen: string | string[] | null): string | null => paths(chosen)[0] ?? null;

async function save(options: FileDialogOptions): Promise<string | null> {
  return (await bridge().dialogs.save(options)) ?? null;
}
const open = (options: FileDialogOptions) => bridge().dialogs.open(options);

/** A save dialog for a picture: the chosen path, or null when cancelled. */
export async function savePicture(name: string): Promise<string | null> {
  if (!IN_SHELL) return `${MOCK_DOWNLOADS}/${name}`;
  return save({ defaultPath: name, filters: [{ name: "PNG image", extensions: ["png"] }] });
}

export async function saveVideo(name: string): Promise<string | null> {
  if (!IN_SHELL) return `${MOCK_DOWNLOADS}/${name}`;
  return save({ defaultPath: name, filters: [{ name: "MPEG-4 video", extensions: ["mp4"] }] });
}

export async function chooseImagesFolder(): Promise<string | null> {
  if (!IN_SHELL) return MOCK_DOWNLOADS;
  return one(await open({ directory: true, multiple: false, title: "Save images in" }));
}

export async function chooseExportFolder(): Promise<string | null> {
  if (!IN_SHELL) return MOCK_EXPORTS;
  return one(await open({ directory: true, multiple: false, canCreateDirectories: true, title: "Export project" }));
}

export async function pickImages(): Promise<string[]> {
  if (!IN_SHELL) return [MOCK_PICTURE];
  return paths(await open({ multiple: true, filters: [{ name: "Images", extensions: IMAGES }] }));
}

export async function pickDocuments(): Promise<string[]> {
  if (!IN_SHELL) return [MOCK_DOCUMENT];
  return paths(await open({ multiple: true, filters: [{ name: "Scripts, documents and images", extensions: DOCUMENTS }] }));
}

export interface FileDrop {
  kind: "over" | "drop" | "leave";
  x: number;
  y: number;
  paths: string[];
}

/** A drag of the shell's window as the page takes it; the shell reports positions in page pixels. */
export function fileDrop(d: ShellFileDrop): FileDrop {
  const kind = d.kind === "enter" || d.kind === "over" ? "over" : d.kind === "drop" ? "drop" : "leave";
  if (kind === "leave") return { kind, x: 0, y: 0, paths: [] };
  return { kind, x: d.x, y: d.y, paths: [...d.paths] };
}

/** Files dragged over or dropped on the window; outside the shell nothing is ever dropped. */
export function onFileDrop(callback: (drop: FileDrop) => void): () => void {
  if (!IN_SHELL) return () => {};
  return bridge().onFileDrop((d) => callback(fileDrop(d)));
}

/** Starts moving the window from a drag bar (inside the shell). */
export function dragWindow(): void {
  if (IN_SHELL) void bridge().drag();
}
