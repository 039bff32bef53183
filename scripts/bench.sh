#!/usr/bin/env bash
# Runs every benchmark built in build-bench/, each in a throw-away home.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in $(find build-bench/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do
  home=$(mktemp -d)
  echo "=== $b"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
    bash -c 'mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR" && "$0"' "$b" || echo "benchmark $b failed"
  rm -rf "$home"
done
