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

# The concurrency suites under ThreadSanitizer: their own preset and binary, built and run beside
# the main suites; its output is shown when they end.
tsan_log=$(mktemp)
(
  [ -f build/tsan/CMakeCache.txt ] || cmake --preset tsan >/dev/null
  cmake --build --preset tsan --target tsan_tests && ctest --preset tsan -j 2
) >"$tsan_log" 2>&1 &
tsan_pid=$!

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
tsan_status=0
wait "$tsan_pid" || tsan_status=$?
if [ "$tsan_status" -ne 0 ]; then
  cat "$tsan_log"
  echo "tsan suites failed"
  status=$tsan_status
else
  tail -n 3 "$tsan_log"
fi
rm -f "$tsan_log"
echo "tsan: $(elapsed "$t") s"
exit $status
