#!/usr/bin/env bash
# Builds and runs every test suite; fails when any test fails. Assumes scripts/deps.sh ran.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0
step() { printf '\n=== %s\n' "$*"; }

# 1. C++ unit and integration tests, under AddressSanitizer and UBSan, without the window.
step "C++ tests (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPEBBLIX_SANITIZE=ON -DPEBBLIX_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE 'keyring|window') || status=1

# 2. The tests that need a real Secret Service: a private D-Bus session with gnome-keyring.
if (cd build-asan && ctest -N -L keyring | grep -q 'Total Tests: [1-9]'); then
  step "keyring tests (gnome-keyring in a private D-Bus session)"
  bash scripts/with-keyring.sh bash -c 'cd build-asan && ctest --output-on-failure -L keyring' || status=1
fi

# The same binaries once more, each run whole, as a developer runs one by hand.
step "C++ test binaries, each run whole"
bash scripts/test-binaries.sh build-asan || status=1
bash scripts/test-binaries.sh build-asan keyring || status=1

# 3. The normal build: the program with its embedded front end, and the tests that need it. The
# benchmarks are compiled too (`make bench` runs them), so that a changed interface cannot leave
# them broken unnoticed.
step "program build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEBBLIX_ONLY_WINDOW_TESTS=ON \
  -DPEBBLIX_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
if (cd build && ctest -N -L window | grep -q 'Total Tests: [1-9]'); then
  step "window tests (Xvfb)"
  (cd build && xvfb-run -a ctest --output-on-failure -L window) || status=1
  bash scripts/test-binaries.sh build window || status=1
fi

# 4. Front end unit tests.
if [[ -f frontend/package.json ]]; then
  step "front end (Vitest)"
  (cd frontend && npx vitest run) || status=1
fi

# 5. The real window, end to end.
if [[ -f tests/e2e/package.json ]]; then
  step "end to end (WebKitWebDriver under Xvfb)"
  bash tests/e2e/run.sh build/pebblix || status=1
fi

if ((status)); then echo "SOME TESTS FAILED"; else echo "ALL TESTS PASSED"; fi
exit $status
