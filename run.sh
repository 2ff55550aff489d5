#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the program
# (under a virtual display when there is none).
source "$(dirname "$0")/scripts/common.sh"
cd "$repo_root"

ensure_packages
ensure_ui_modules

[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a build/release/app/quorvella "$@"
fi
exec build/release/app/quorvella "$@"
