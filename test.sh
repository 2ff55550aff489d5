#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (sanitizers on) and runs every suite.
source "$(dirname "$0")/scripts/common.sh"
cd "$repo_root"

ensure_packages
ensure_ui_modules
# The reference implementations some tests compare against, pinned by tests/package-lock.json.
[ -d tests/node_modules ] || (cd tests && npm ci --no-audit --no-fund --loglevel=error)

t=$(date +%s.%N)
[ -f build/dev/CMakeCache.txt ] || cmake --preset dev >/dev/null
cmake --build --preset dev
echo "build: $(elapsed "$t") s"

t=$(date +%s.%N)
jobs=$(nproc)
status=0
# The shell's tests open real windows: under a virtual display when there is none, inside a
# session bus of their own (the notification tests start a private bus per test besides).
run_ctest=(ctest --preset dev -j "$jobs")
command -v dbus-run-session >/dev/null && run_ctest=(dbus-run-session -- "${run_ctest[@]}")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  run_ctest=(xvfb-run -a "${run_ctest[@]}")
fi
"${run_ctest[@]}" || status=$?
echo "tests: $(elapsed "$t") s"
exit $status
