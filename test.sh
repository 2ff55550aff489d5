#!/usr/bin/env bash
# Installs what is missing, builds the dev preset (sanitizers on) and runs every suite. The page's
# suites run beside the C++ build, the ThreadSanitizer suites beside the main ones; each stage
# prints its time.
source "$(dirname "$0")/scripts/common.sh"
cd "$repo_root"

start=$(date +%s.%N)
jobs=$(nproc)
echo "cores: $jobs"

t=$(date +%s.%N)
ensure_packages
ensure_ui_modules
# The reference implementations some tests compare against, pinned by tests/package-lock.json.
[ -d tests/node_modules ] || (cd tests && npm ci --no-audit --no-fund --loglevel=error)
echo "install: $(elapsed "$t") s"

# The shell's and the page's tests open real windows: under a virtual display when there is none,
# inside a session bus of their own (the notification tests start a private bus per test besides).
with_display=()
command -v dbus-run-session >/dev/null && with_display=(dbus-run-session --)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  with_display=(xvfb-run -a "${with_display[@]}")
fi

t=$(date +%s.%N)
[ -f build/dev/CMakeCache.txt ] || cmake --preset dev >/dev/null
# The page is built first, so its suites run while the C++ compiles; the C++ build doesn't touch
# ui/dist again. They run as ctest's entries do, but outside ctest: a second ctest at once would
# list the test binaries' cases into the same files as the first.
cmake --build --preset dev --target quorvella_assets
ui_log=$(mktemp)
(
  u=$(date +%s.%N)
  cd ui
  node node_modules/vitest/vitest.mjs run
  node test/browser/run.mjs
  echo "page suites: $(elapsed "$u") s"
) >"$ui_log" 2>&1 &
ui_pid=$!
# The browser tests wait on frames and focus: the compilers yield to them.
nice -n 10 cmake --build --preset dev
echo "build: $(elapsed "$t") s"
scripts/build-times build/dev --top 10 || true

# The ThreadSanitizer build and the release build below compile at once, each with half the
# compilers one build would run (ninja's default, the cores and two), so neither waits on the
# other's last units and no more compilers ask for memory than one build's.
half=$((jobs / 2 + 1))

# The concurrency suites under ThreadSanitizer: their own preset and binary, built and run beside
# the main suites; its output is shown when they end.
tsan_log=$(mktemp)
(
  u=$(date +%s.%N)
  [ -f build/tsan/CMakeCache.txt ] || cmake --preset tsan >/dev/null
  nice -n 10 cmake --build --preset tsan --target tsan_tests -j "$half"
  echo "tsan build: $(elapsed "$u") s"
  ctest --preset tsan -j "$half"
) >"$tsan_log" 2>&1 &
tsan_pid=$!

# The program as ./run.sh builds it (the release preset, through the compiler cache), and its first
# steps on the page taken on that build, the sign-in with a keyring that answers 12 s late: built
# and run beside the main suites, its output shown when it ends. It packs the page the dev build
# made (ui/dist, which the page's suites serve), not building it again from the same sources.
release_log=$(mktemp)
(
  u=$(date +%s.%N)
  [ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
  nice -n 10 cmake --build --preset release --target quorvella quorvella-heic quorvella-server journey_steps -j "$half" || exit
  echo "release build: $(elapsed "$u") s"
  u=$(date +%s.%N)
  code=0
  "${with_display[@]}" tests/support/keyring-session.sh build/release/bench/journey_steps || code=$?
  echo "release steps: $(elapsed "$u") s"
  exit $code
) >"$release_log" 2>&1 &
release_pid=$!

# Inline and template functions compiled with two bodies, read from the dev build's objects
# beside the suites, at the lowest priority: reading them is processes, not compiles.
odr_log=$(mktemp)
(
  u=$(date +%s.%N)
  python3 scripts/odr_check.py --self-test
  nice -n 19 python3 scripts/odr_check.py build/dev --jobs "$jobs"
  echo "odr check: $(elapsed "$u") s"
) >"$odr_log" 2>&1 &
odr_pid=$!

t=$(date +%s.%N)
status=0
"${with_display[@]}" ctest --preset dev -j "$jobs" -LE '^ui$' || status=$?
echo "tests: $(elapsed "$t") s"

# The result of a suite run in the background: its log in full when it failed, else its times
# and counts.
finish() {
  local name=$1 pid=$2 log=$3 code=0
  wait "$pid" || code=$?
  if [ "$code" -ne 0 ]; then
    cat "$log"
    echo "$name failed"
    status=$code
  else
    grep -E "build: |suites: |steps: |^step |odr check: |odr: |Tests +[0-9]+ passed|[0-9]+ passed, [0-9]+ failed|tests passed" "$log" || true
  fi
  rm -f "$log"
}
finish "page suites" "$ui_pid" "$ui_log"
finish "tsan suites" "$tsan_pid" "$tsan_log"
finish "odr check" "$odr_pid" "$odr_log"
finish "release program" "$release_pid" "$release_log"
echo "tsan: $(elapsed "$t") s"
echo "total: $(elapsed "$start") s on $jobs cores"
exit $status
