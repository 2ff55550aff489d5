# Shared by ./run.sh and ./test.sh: installs the Debian packages of scripts/packages.txt that
# are missing, and only those; the stage lines and the quiet steps of ./run.sh.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

ensure_packages() {
  local list="$repo_root/scripts/packages.txt"
  local missing=()
  local line pkg cmd pkgs
  while read -r line; do
    line="${line%%#*}"
    [ -n "${line//[[:space:]]/}" ] || continue
    # "command:NAME PKG..." installs PKG... only when the command NAME is missing.
    if [[ "$line" == command:* ]]; then
      read -r cmd line <<<"${line#command:}"
      if ! command -v "$cmd" >/dev/null 2>&1; then
        read -r -a pkgs <<<"$line"
        missing+=("${pkgs[@]}")
      fi
      continue
    fi
    pkg="${line//[[:space:]]/}"
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done <"$list"
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Run this script as root so it can install them, or install them with apt-get." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# One line that says what the script is doing now.
stage() {
  echo "==> $*"
}

# Runs a command with its output kept aside, shown only when it fails.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# Seconds since `start` with one decimal.
elapsed() {
  local start=$1
  awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'
}

# Installs the page's npm packages from ui/package-lock.json when they are missing or older
# than the lock.
ensure_ui_modules() {
  local marker="$repo_root/ui/node_modules/.package-lock.json"
  if [ ! -f "$marker" ] || [ "$repo_root/ui/package-lock.json" -nt "$marker" ]; then
    (cd "$repo_root/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
