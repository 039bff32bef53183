#!/usr/bin/env bash
# The fast C++ loop: builds build-asan (the sanitised test build, as `make test` configures it)
# and runs the tests whose names match the ctest regular expression $1 (all when empty).
# Tests labelled keyring run inside a private keyring session, as in `make test`.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
jobs=${JOBS:-4}
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPEBBLIX_SANITIZE=ON -DPEBBLIX_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
cd build-asan
found=0
if ctest -N -R "$filter" -LE 'keyring|window' | grep -q 'Total Tests: [1-9]'; then
  found=1
  ctest --output-on-failure -j "$jobs" -R "$filter" -LE 'keyring|window' || status=1
fi
if ctest -N -R "$filter" -L keyring | grep -q 'Total Tests: [1-9]'; then
  found=1
  bash ../scripts/with-keyring.sh ctest --output-on-failure -R "$filter" -L keyring || status=1
fi
if ((!found)); then
  echo "no C++ test matches '$filter' (ctest -N in build-asan lists them)"
  exit 1
fi
exit $status
