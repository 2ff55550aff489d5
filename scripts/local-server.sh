# The local API server that ./run.sh's program signs in against, on 127.0.0.1: its port
# (QUORVELLA_SERVER_PORT, else 47443) and its folder (QUORVELLA_SERVER_DATA, else
# $XDG_DATA_HOME/quorvella-server) are fixed at the release build's first configure, which builds
# its address, its sign-in page, the client id and its CA file into the program. Sourced.

server_client_id=quorvella-local

# The port and folder of the build in $1: from its cache once configured for the server (status
# 0), else from the environment (status 1). Sets server_port and server_data.
server_settings() {
  local cache="$1/CMakeCache.txt" base ca
  if [ -f "$cache" ] && base=$(sed -n 's/^QUORVELLA_API_BASE:[A-Z]*=https:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$cache") &&
    [ -n "$base" ] && ca=$(sed -n 's/^QUORVELLA_API_CA:[A-Z]*=\(.*\)\/ca\.pem$/\1/p' "$cache") && [ -n "$ca" ]; then
    server_port=$base
    server_data=$ca
    return 0
  fi
  server_port="${QUORVELLA_SERVER_PORT:-47443}"
  server_data="${QUORVELLA_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvella-server}"
  return 1
}

# The cache values that point the program at that server.
server_cache_args() {
  printf '%s\n' "-DQUORVELLA_API_BASE=https://127.0.0.1:$server_port" \
    "-DQUORVELLA_AUTHORIZE=http://127.0.0.1:$server_port/authorize" \
    "-DQUORVELLA_CLIENT_ID=$server_client_id" \
    "-DQUORVELLA_API_CA=$server_data/ca.pem" \
    "-DQUORVELLA_UPDATE_HOST=https://127.0.0.1:$server_port"
}

server_answers() {
  curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$server_port/v1/version" 2>/dev/null
}

# Whether the server we started last runs an older build of $1: its binary was rebuilt since.
server_stale() {
  local bin="$1" pid exe
  [ -f "$server_data/server.pid" ] && [ "$bin" -nt "$server_data/server.pid" ] || return 1
  pid=$(cat "$server_data/server.pid")
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  # A rebuilt binary is a new file: the running one shows the old as deleted.
  [ "${exe% (deleted)}" = "$(realpath "$bin")" ]
}

# Starts the server built at $1 unless one answers on the port already, and waits for it (10 s);
# one we started from an older build of it is stopped first, so that a rebuild takes effect.
# It outlives the program: stop it with `kill $(cat "$server_data/server.pid")`.
ensure_server() {
  local bin="$1" i pid
  if server_stale "$bin"; then
    pid=$(cat "$server_data/server.pid")
    kill "$pid" 2>/dev/null || true
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if server_answers; then
    return 0
  fi
  mkdir -p "$server_data"
  setsid "$bin" --port "$server_port" --folder "$server_data" >>"$server_data/server.log" 2>&1 </dev/null &
  echo $! >"$server_data/server.pid"
  for i in $(seq 100); do
    if server_answers; then
      return 0
    fi
    sleep 0.1
  done
  echo "The local server didn't answer on 127.0.0.1:$server_port within 10 s; its log, $server_data/server.log, ends:" >&2
  tail -n 5 "$server_data/server.log" >&2 || true
  return 1
}
