// Video for the browser tests and the page's benchmarks: a test-pattern clip made with ffmpeg, and
// a route answering it with byte ranges, as a media element seeks.
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

/** A 10 s H.264 clip of `size` at 30 frames a second, a key frame every second. */
export async function clip(size = "1280x720") {
  const dir = await mkdtemp(join(tmpdir(), "quorvella-clip-"));
  try {
    const file = join(dir, "clip.mp4");
    await promisify(execFile)("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", `testsrc=size=${size}:rate=30`, "-t", "10",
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
