#!/usr/bin/env bash
# Builds the page into ui/dist and packs it for the C++ build into the folder given.
source "$(dirname "$0")/../../scripts/common.sh"
out=${1:?usage: build.sh <output folder>}
cd "$repo_root/ui"
# The dev and release builds share ui/dist: one at a time.
exec 9>"$repo_root/ui/.build.lock"
flock 9
ensure_ui_modules
node node_modules/typescript/bin/tsc --noEmit
node node_modules/vite/bin/vite.js build --logLevel warn
node scripts/pack.mjs dist "$out"
