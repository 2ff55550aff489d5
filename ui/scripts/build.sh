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
# Nor is one another checkout made from them: pages are kept by their inputs' sum, as the compiler
# cache keeps objects, the newest three.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvella-page
if [ ! -f dist/index.html ] || [ "$(cat .dist-inputs 2>/dev/null)" != "$inputs" ]; then
  rm -f .dist-inputs
  if [ -f "$cache/$inputs/index.html" ]; then
    rm -rf dist
    cp -r "$cache/$inputs" dist
  else
    node node_modules/typescript/bin/tsc --noEmit
    node node_modules/vite/bin/vite.js build --logLevel warn
    mkdir -p "$cache"
    kept=$(mktemp -d "$cache/.new.XXXXXX")
    cp -r dist/. "$kept"
    # Another checkout may have kept the same page meanwhile.
    mv -T "$kept" "$cache/$inputs" 2>/dev/null || rm -rf "$kept"
    ls -1t "$cache" | tail -n +4 | while read -r old; do rm -rf "${cache:?}/$old"; done
  fi
  echo "$inputs" >.dist-inputs
fi
node scripts/pack.mjs dist "$out"
