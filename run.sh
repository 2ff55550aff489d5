#!/usr/bin/env bash
# Installs what is missing, builds the program of the release preset (the program, its picture
# converter and the page; no tests, no benchmarks) and starts it, under a virtual display when
# there is none, against the local API server (scripts/local-server.sh), which it starts when none
# answers. One line says what each stage is doing.
#   ./run.sh [--as DIR] [program arguments...]
# --as DIR runs another computer: its home and XDG folders under DIR, its own session bus and
# keyring, the same server. That keyring's password is QUORVELLA_KEYRING_PASSWORD ("pw" when unset).
# Without a display the program gets a session bus and a keyring of its own too, unlocked, so no
# prompt waits on a screen nobody sees: the keyring is kept in $XDG_STATE_HOME/quorvella/keyring
# (else ~/.local/state/...), its password made once at random in a file only you can read there
# (QUORVELLA_KEYRING_PASSWORD, when set, instead). With a display, the desktop's keyring.
source "$(dirname "$0")/scripts/common.sh"
source "$repo_root/scripts/local-server.sh"
cd "$repo_root"

as_dir=
if [ "${1:-}" = "--as" ]; then
  if [ -z "${2:-}" ]; then
    echo "usage: ./run.sh [--as DIR] [program arguments...]" >&2
    exit 2
  fi
  as_dir=$(realpath -m "$2")
  shift 2
fi

stage "Installing: checking the Debian packages and the page's npm packages"
ensure_packages
ensure_ui_modules

# A build configured before it knew of the server is pointed at it once.
if ! server_settings build/release; then
  stage "Configuring: the release build in build/release, against the server on 127.0.0.1:$server_port"
  mapfile -t server_args < <(server_cache_args)
  quietly cmake --preset release "${server_args[@]}"
fi

stage "Building: the program and its page (ninja in build/release)"
t=$(date +%s.%N)
cmake --build --preset release --target quorvella quorvella-heic quorvella-server
stage "Built in $(elapsed "$t") s"

stage "Server: the local API server on 127.0.0.1:$server_port, keeping its data in $server_data"
ensure_server build/release/server/quorvella-server

program=build/release/app/quorvella
launch=("$program")
if [ -n "$as_dir" ]; then
  stage "Another computer: home and the XDG folders under $as_dir, its own session bus and keyring"
  mkdir -p "$as_dir"/{home,data,config,cache,state,runtime}
  chmod 700 "$as_dir/runtime"
  launch=(env HOME="$as_dir/home" XDG_DATA_HOME="$as_dir/data" XDG_CONFIG_HOME="$as_dir/config"
    XDG_CACHE_HOME="$as_dir/cache" XDG_STATE_HOME="$as_dir/state" XDG_RUNTIME_DIR="$as_dir/runtime"
    QUORVELLA_KEYRING_PASSWORD="${QUORVELLA_KEYRING_PASSWORD:-pw}"
    dbus-run-session -- sh -c 'printf %s "$QUORVELLA_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"'
    keyring "$program")
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  keyring_dir="${XDG_STATE_HOME:-$HOME/.local/state}/quorvella/keyring"
  stage "No display: a session bus and a keyring of its own, unlocked, kept in $keyring_dir"
  (umask 077 && mkdir -p "$keyring_dir/data" "$keyring_dir/runtime")
  chmod 700 "$keyring_dir" "$keyring_dir/runtime"
  if [ -z "${QUORVELLA_KEYRING_PASSWORD:-}" ] && [ ! -s "$keyring_dir/password" ]; then
    (umask 077 && od -An -N24 -tx1 /dev/urandom | tr -d ' \n' >"$keyring_dir/password")
  fi
  # The daemon alone keeps its files and sockets there; the program keeps the user's folders.
  launch=(env QUORVELLA_KEYRING_DIR="$keyring_dir"
    dbus-run-session -- sh -c '{ if [ -n "${QUORVELLA_KEYRING_PASSWORD:-}" ]; then printf %s "$QUORVELLA_KEYRING_PASSWORD"; else cat "$QUORVELLA_KEYRING_DIR/password"; fi; } |
        XDG_DATA_HOME="$QUORVELLA_KEYRING_DIR/data" XDG_RUNTIME_DIR="$QUORVELLA_KEYRING_DIR/runtime" \
        gnome-keyring-daemon --unlock --components=secrets >/dev/null && unset QUORVELLA_KEYRING_DIR QUORVELLA_KEYRING_PASSWORD && exec "$@"'
    keyring "$program")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  stage "Starting: no display here, so under Xvfb (a virtual 1920x1080 screen nobody sees)"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" \
    bash -c 'echo "==> The window is on the virtual display $DISPLAY; quit with Ctrl+C"; exec "$@"' run "${launch[@]}" "$@"
fi
stage "Starting: $program on ${WAYLAND_DISPLAY:-$DISPLAY}"
exec "${launch[@]}" "$@"
