#!/usr/bin/env bash
# Drives the real window through WebKitWebDriver under Xvfb: bash tests/e2e/run.sh <pebblix> [case…]
# Each case runs the program in a fresh temporary home. Prints "N passed, M failed" last.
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
if [[ -n ${DISPLAY:-} && ${PEBBLIX_E2E_OWN_DISPLAY:-1} == 0 ]]; then
  exec node run.mjs "$bin" "$@"
fi
exec xvfb-run -a -s '-screen 0 1400x900x24' node run.mjs "$bin" "$@"
