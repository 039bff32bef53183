# Shared by lint.sh and format.sh: the formatter and the files it keeps, tracked or new.
# One clang-format version for everyone: others break lines differently.
CLANG_FORMAT=$(command -v clang-format-14 || echo clang-format)
# The front end's own pinned copy (npm ci from the lock file), never one fetched on the fly.
node_tool() {
  local bin=node_modules/.bin/$1
  shift
  if [[ ! -x $bin ]]; then
    echo "$PWD/$bin is missing: run make deps (or bash scripts/deps.sh)" >&2
    return 1
  fi
  "$bin" "$@"
}
cpp_files() {
  git ls-files -z --cached --others --exclude-standard -- \
    'src/*.cpp' 'src/*.hpp' 'src/*.h' 'tests/*.cpp' 'tests/*.hpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.hpp' 'bench/*.h' |
    while IFS= read -r -d '' f; do if [[ -f $f ]]; then printf '%s\0' "$f"; fi; done
}
# The real-window cases and the window benchmarks, kept to the front end's Prettier style.
script_globs=('../tests/e2e/*.mjs' '../tests/e2e/cases/*.mjs' '../bench/**/*.mjs')
