#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a runtime folder of its own: services the
# session starts (the accessibility bus among them) put their sockets there, not in a folder that
# every other session on the machine shares.
set -uo pipefail
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
chmod 700 "$run"
export XDG_RUNTIME_DIR="$run"
dbus-run-session -- "$@"
