// Packs ui/dist for the C++ build: every file zlib-compressed into one blob that an `.incbin`
// object carries, and a table of path, offset, sizes and content type.
// Usage: node pack.mjs <dist folder> <output folder>
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { deflateSync } from "node:zlib";

const [distArg, outArg] = process.argv.slice(2);
if (!distArg || !outArg) {
  console.error("usage: node pack.mjs <dist> <out>");
  process.exit(2);
}
const dist = resolve(distArg);
const out = resolve(outArg);

const TYPES = {
  html: "text/html; charset=utf-8",
  js: "text/javascript; charset=utf-8",
  mjs: "text/javascript; charset=utf-8",
  css: "text/css; charset=utf-8",
  json: "application/json",
  svg: "image/svg+xml",
  png: "image/png",
  jpg: "image/jpeg",
  webp: "image/webp",
  woff2: "font/woff2",
  wasm: "application/wasm",
  txt: "text/plain; charset=utf-8",
};

function files(dir) {
  return readdirSync(dir)
    .sort()
    .flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? files(path) : [path];
    });
}

const cpp = (text) => JSON.stringify(text); // a JSON string is a valid C++ string literal for these texts

const rows = [];
const parts = [];
let offset = 0;
for (const file of files(dist)) {
  const path = relative(dist, file).split(sep).join("/");
  const raw = readFileSync(file);
  const packed = deflateSync(raw, { level: 9 });
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  rows.push(`    {${cpp(path)}, {quorvella_assets_blob + ${offset}, ${packed.length}}, ${raw.length}, ${cpp(TYPES[ext] ?? "application/octet-stream")}},`);
  parts.push(packed);
  offset += packed.length;
}
if (!rows.some((r) => r.startsWith('    {"index.html"'))) {
  console.error(`pack: no index.html in ${dist}`);
  process.exit(1);
}

mkdirSync(out, { recursive: true });
const write = (name, text) => {
  // Unchanged outputs keep their times, so nothing recompiles for nothing.
  const path = join(out, name);
  try {
    if (Buffer.isBuffer(text) ? readFileSync(path).equals(text) : readFileSync(path, "utf8") === text) return;
  } catch {}
  writeFileSync(path, text);
};
write("assets.bin", Buffer.concat(parts));
write(
  "assets.S",
  `    .section .rodata
    .balign 16
    .global quorvella_assets_blob
quorvella_assets_blob:
    .incbin ${cpp(join(out, "assets.bin"))}
    .byte 0
    .section .note.GNU-stack,"",@progbits
`,
);
write(
  "assets_table.cpp",
  `// Made by ui/scripts/pack.mjs from ui/dist.
#include "app/assets/assets.hpp"

extern "C" const unsigned char quorvella_assets_blob[];

namespace quorvella_app::assets {
namespace {
const Asset TABLE[] = {
${rows.join("\n")}
};
}  // namespace

std::span<const Asset> table() { return TABLE; }
}  // namespace quorvella_app::assets
`,
);
console.log(`pack: ${rows.length} files, ${offset} bytes compressed`);
