#!/usr/bin/env bash
# Rewrites the C++ with clang-format and the front end with Prettier (what `make lint` checks).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/style-files.sh
cpp_files | xargs -0 -r "$CLANG_FORMAT" -i
if [[ -f frontend/package.json ]]; then
  (cd frontend && node_tool prettier --write --log-level warn . &&
    node_tool prettier --config .prettierrc.json --write --log-level warn "${script_globs[@]}")
fi
