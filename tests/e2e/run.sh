#!/usr/bin/env bash
# Drives the real window through WebKitWebDriver: bash tests/e2e/run.sh <pebblix> [case…]
# Each case runs the program in a fresh temporary home on an Xvfb display of its own, several
# cases at a time (PEBBLIX_E2E_JOBS, default 4). Prints "N passed, M failed" last.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: run.sh <path-to-pebblix> [case…]}
shift
bin=$(readlink -f "$bin")
[[ -x $bin ]] || { echo "no program at $bin"; exit 1; }
if [[ ! -d $here/node_modules/webdriverio ]]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi
cd "$here"
exec node run.mjs "$bin" "$@"
