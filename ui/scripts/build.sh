#!/usr/bin/env bash
# Builds the page into ui/dist and packs it for the C++ build into the folder given.
source "$(dirname "$0")/../../scripts/common.sh"
out=${1:?usage: build.sh <output folder>}
cd "$repo_root/ui"
# The dev and release builds share ui/dist: one at a time.
exec 9>"$repo_root/ui/.build.lock"
flock 9
ensure_ui_modules
# The page the other build made from the same sources is not made again.
inputs=$(find src contract scripts index.html package-lock.json vite.config.ts tsconfig.json -type f -print0 |
  sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ ! -f dist/index.html ] || [ "$(cat .dist-inputs 2>/dev/null)" != "$inputs" ]; then
  rm -f .dist-inputs
  node node_modules/typescript/bin/tsc --noEmit
  node node_modules/vite/bin/vite.js build --logLevel warn
  echo "$inputs" >.dist-inputs
fi
node scripts/pack.mjs dist "$out"
