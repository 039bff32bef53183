#!/usr/bin/env bash
# The style the build keeps: clang-format over the C++, the layer order of src/, ESLint and
# Prettier over the front end. Runs every check and fails if any found something; `make format`
# mends what the formatters can. Assumes scripts/deps.sh ran.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/style-files.sh
status=0
step() { printf '=== %s\n' "$*"; }

step "clang-format"
cpp_files | xargs -0 -r "$CLANG_FORMAT" --dry-run --Werror || status=1

step "layers"
bash scripts/check-layers.sh || status=1

if [[ -f frontend/package.json ]]; then
  step "ESLint"
  (cd frontend && node_tool eslint --max-warnings 0 .) || status=1
  step "Prettier"
  (cd frontend && node_tool prettier --check --log-level warn . &&
    node_tool prettier --config .prettierrc.json --check --log-level warn "${script_globs[@]}") ||
    status=1
fi

if ((status)); then echo "LINT FAILED (make format mends formatting)"; else echo "lint ok"; fi
exit $status
