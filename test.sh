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
ctest --preset dev -j "$jobs" || status=$?
echo "tests: $(elapsed "$t") s"
exit $status
