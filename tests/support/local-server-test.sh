#!/usr/bin/env bash
# ./run.sh's server step run twice: one server answers, started once, and the cache values name
# its address, sign-in page, client, CA and update host.
#   local-server-test.sh path/to/quorvella-server
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/scripts/local-server.sh"
dir=$(mktemp -d)
trap '[ -f "$dir/data/server.pid" ] && kill "$(cat "$dir/data/server.pid")" 2>/dev/null; rm -rf "$dir"' EXIT
export QUORVELLA_SERVER_PORT=$((20000 + RANDOM % 20000))
export QUORVELLA_SERVER_DATA="$dir/data"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

server_settings "$dir/no-build" && fail "an unconfigured build has no server settings"
[ "$server_port" = "$QUORVELLA_SERVER_PORT" ] || fail "port $server_port"
[ "$server_data" = "$dir/data" ] || fail "data $server_data"
expected="-DQUORVELLA_API_BASE=https://127.0.0.1:$server_port
-DQUORVELLA_AUTHORIZE=http://127.0.0.1:$server_port/authorize
-DQUORVELLA_CLIENT_ID=quorvella-local
-DQUORVELLA_API_CA=$dir/data/ca.pem
-DQUORVELLA_UPDATE_HOST=https://127.0.0.1:$server_port"
[ "$(server_cache_args)" = "$expected" ] || fail "cache args: $(server_cache_args)"

ensure_server "$bin" || fail "the first start"
first=$(cat "$dir/data/server.pid")
ensure_server "$bin" || fail "the second start"
[ "$(cat "$dir/data/server.pid")" = "$first" ] || fail "a second server was started"
[ "$(grep -c "listening on" "$dir/data/server.log")" = 1 ] || fail "the log: $(cat "$dir/data/server.log")"
[ -f "$dir/data/ca.pem" ] || fail "no CA"
curl -fsS -o /dev/null --cacert "$dir/data/ca.pem" "https://127.0.0.1:$server_port/v1/version" || fail "TLS with its CA"

# A server started from an older build is stopped and the rebuilt one started; one of the same
# build is left running.
kill "$first"
for i in $(seq 50); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
cp "$bin" "$dir/quorvella-server"
ensure_server "$dir/quorvella-server" || fail "the copy's start"
older=$(cat "$dir/data/server.pid")
ensure_server "$dir/quorvella-server" || fail "the copy's second start"
[ "$(cat "$dir/data/server.pid")" = "$older" ] || fail "a server of the same build was restarted"
sleep 1
cp "$bin" "$dir/quorvella-server.new" && mv "$dir/quorvella-server.new" "$dir/quorvella-server"
ensure_server "$dir/quorvella-server" || fail "the start after a rebuild"
[ "$(cat "$dir/data/server.pid")" != "$older" ] || fail "the older build still runs"
! kill -0 "$older" 2>/dev/null || fail "the older server didn't stop"

# A configured build reads them back, whatever the environment says now.
mkdir -p "$dir/build"
printf 'QUORVELLA_API_BASE:STRING=https://127.0.0.1:%s\nQUORVELLA_API_CA:FILEPATH=%s/ca.pem\n' \
  "$server_port" "$dir/data" >"$dir/build/CMakeCache.txt"
QUORVELLA_SERVER_PORT=1 QUORVELLA_SERVER_DATA=/nowhere server_settings "$dir/build" || fail "the cache"
[ "$server_port" = "$QUORVELLA_SERVER_PORT" ] && [ "$server_data" = "$dir/data" ] || fail "read back $server_port $server_data"
echo "local server step: ok"
