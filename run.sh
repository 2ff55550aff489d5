#!/usr/bin/env bash
# Installs what is missing, builds the program of the release preset (the program, its picture
# converter and the page; no tests, no benchmarks) and starts it, under a virtual display when
# there is none. One line says what each stage is doing.
source "$(dirname "$0")/scripts/common.sh"
cd "$repo_root"

stage "Installing: checking the Debian packages and the page's npm packages"
ensure_packages
ensure_ui_modules

if [ ! -f build/release/CMakeCache.txt ]; then
  stage "Configuring: the release build in build/release"
  quietly cmake --preset release
fi

stage "Building: the program and its page (ninja in build/release)"
t=$(date +%s.%N)
cmake --build --preset release --target quorvella quorvella-heic
stage "Built in $(elapsed "$t") s"

program=build/release/app/quorvella
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  stage "Starting: no display here, so under Xvfb (a virtual 1920x1080 screen nobody sees)"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" \
    bash -c 'echo "==> The window is on the virtual display $DISPLAY; quit with Ctrl+C"; exec "$@"' run "$program" "$@"
fi
stage "Starting: $program on ${WAYLAND_DISPLAY:-$DISPLAY}"
exec "$program" "$@"
