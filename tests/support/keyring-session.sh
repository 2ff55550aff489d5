#!/bin/sh
# Runs a command against a real Secret Service of its own: a private session bus, and
# gnome-keyring's daemon unlocked with the password "pw". Neither bus nor daemon has a display,
# so no unlock prompt can open; the command gets the display back.
#   keyring-session.sh [--absent] command args...
# With --absent the bus offers no services at all and SECRET_BACKEND=file is set, so any client
# that falls back to a file would show.
# The runtime folder is its own too: the hand-over socket is named by the program's identifier
# alone, so a program under test would otherwise hand over to any Quorvella open on the machine.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/run"
chmod 700 "$home/run"
saved=${DISPLAY:-}
if [ "${1:-}" = "--absent" ]; then
  shift
  cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$home</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
  env -u DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" SECRET_BACKEND=file QUORVELLA_KEYRING=absent \
    dbus-run-session --config-file="$home/bus.conf" -- sh -c 'DISPLAY="$0" exec "$@"' "$saved" "$@"
  exit $?
fi
env -u DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" QUORVELLA_KEYRING=service \
  dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && DISPLAY="$0" exec "$@"' "$saved" "$@"
