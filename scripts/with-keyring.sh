#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service,
# in a throw-away home, so keyring tests never touch the user's real keyring.
set -euo pipefail
if [[ -z ${PEBBLIX_IN_KEYRING:-} ]]; then
  export PEBBLIX_IN_KEYRING=1
  exec dbus-run-session -- bash "$0" "$@"
fi
home=$(mktemp -d)
cleanup() {
  # never "kill 0": that would end the whole process group, the test run with it
  if [[ -n ${keyring_pid:-} ]]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# --unlock reads the login password from stdin; an empty one would ask a graphical prompt.
eval "$(printf 'pebblix-test\n' | gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid=${GNOME_KEYRING_PID:-}
"$@"
