// Pictures for the benchmarks, made once per run: one 4000×3000 PNG for the decode benchmark.
import { png } from "../../ui/test/browser/png.mjs";

let made;
export const picture = () => (made ??= png(4000, 3000, [90, 120, 160, 255]));

// A 16:9 picture per size of the ladder, for the canvas benchmark.
const sizes = new Map();
export const sized = (size) => {
  if (!sizes.has(size)) sizes.set(size, png(size, Math.round((size * 9) / 16), [90, 120, 160, 255]));
  return sizes.get(size);
};

/** A 10 s 1080p H.264 clip at 30 frames a second, a key frame every second, made with ffmpeg. */
export async function clip() {
  const { execFile } = await import("node:child_process");
  const { mkdtemp, readFile, rm } = await import("node:fs/promises");
  const { tmpdir } = await import("node:os");
  const { join } = await import("node:path");
  const { promisify } = await import("node:util");
  const dir = await mkdtemp(join(tmpdir(), "quorvella-bench-clip-"));
  try {
    const file = join(dir, "clip.mp4");
    await promisify(execFile)("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30", "-t", "10",
      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "+faststart", file,
    ]);
    return await readFile(file);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/** Answers `bytes` with byte ranges, as a media element asks for them. */
export function ranged(req, res, bytes) {
  const range = /bytes=(\d*)-(\d*)/.exec(req.headers.range ?? "");
  if (!range) return res.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": bytes.length, "Accept-Ranges": "bytes" }).end(bytes);
  const start = range[1] ? Number(range[1]) : 0;
  const end = range[2] ? Math.min(Number(range[2]), bytes.length - 1) : bytes.length - 1;
  res.writeHead(206, { "Content-Type": "video/mp4", "Content-Length": end - start + 1, "Content-Range": `bytes ${start}-${end}/${bytes.length}`, "Accept-Ranges": "bytes" });
  res.end(bytes.subarray(start, end + 1));
}
