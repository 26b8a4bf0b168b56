#!/bin/sh
# Runs a command inside a private session bus that has an unlocked gnome-keyring (Secret
# Service), with a fresh HOME and no display, so nothing can prompt. The keyring daemon runs in
# the foreground under this script and is ended with the bus.
#   with_keyring.sh <command> [args...]
#   with_keyring.sh --no-secret-service <command> ...   a bus on which nothing provides it
set -eu
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d /tmp/kavra-keyring-home-XXXXXX)
trap 'rm -rf "$home"' EXIT
config=""
if [ "${1:-}" = "--no-secret-service" ]; then
  shift
  config="--config-file=$here/bus-without-services.conf"
fi
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home" \
  timeout 120 dbus-run-session $config -- sh -c '
    if [ -z "$KAVRA_NO_KEYRING" ]; then
      printf pass | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      daemon=$!
      trap "kill $daemon 2>/dev/null" EXIT
      i=0
      until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
        i=$((i + 1)); [ $i -lt 100 ] || { echo "gnome-keyring did not start" >&2; exit 1; }
        sleep 0.1
      done
    fi
    "$@"' sh "$@"
