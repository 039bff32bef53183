#!/usr/bin/env bash
# Runs every GoogleTest binary below a build folder whole, as a developer starting one by hand
# would (CTest runs them one case per process): bash scripts/test-binaries.sh <build-dir> [label]
# Label keyring runs the keyring binaries inside a private keyring session, window those that
# need a display under Xvfb, and none the rest. Fails when any binary fails; prints the failures.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: test-binaries.sh <build-dir> [keyring|window]}
label=${2:-}
case $label in
  keyring) mapfile -t bins < <(find "$dir/tests" -type f -executable -name '*keyring_tests' | sort) ;;
  window) mapfile -t bins < <(find "$dir/tests" -type f -executable -name '*_tests' | sort) ;;
  "") mapfile -t bins < <(find "$dir/tests" -type f -executable -name '*_tests' ! -name '*keyring_tests' | sort) ;;
  *) echo "unknown label $label"; exit 2 ;;
esac
((${#bins[@]})) || { echo "no test binary in $dir"; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# A binary that hangs fails after this long (it is sent SIGTERM, then SIGKILL a minute later).
bound=${PEBBLIX_BINARY_TIMEOUT:-1200}
run() {
  case $label in
    keyring) timeout -k 60 "$bound" bash scripts/with-keyring.sh "$1" ;;
    window) timeout -k 60 "$bound" xvfb-run -a "$1" ;;
    *) timeout -k 60 "$bound" "$1" ;;
  esac
}
# Side by side: each binary runs its cases in order, in homes of their own.
pids=()
for bin in "${bins[@]}"; do
  run "$bin" >"$logs/$(basename "$bin").log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!bins[@]}"; do
  name=$(basename "${bins[$i]}")
  if wait "${pids[$i]}"; then
    echo "ok    $name ($(grep -c '^\[       OK \]' "$logs/$name.log") cases)"
  else
    rc=$?
    status=1
    if ((rc == 124 || rc == 137)); then
      echo "FAIL  $name (still running after ${bound}s)"
    else
      echo "FAIL  $name"
    fi
    grep -E '^\[  FAILED  \]|ERROR: |Sanitizer' "$logs/$name.log" | head -20 || tail -20 "$logs/$name.log"
  fi
done
exit $status
