#!/usr/bin/env bash
# Fails on an include "to the right": each folder of src/ may include only itself and the folders
# to its left in the chain below. The shell knows only the platform; app (and main.cpp) may use
# everything. A new folder must be given its place here before anything may include it.
set -euo pipefail
cd "$(dirname "$0")/.."
chain="platform store works memory turn dream"
git ls-files -z --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'src/*.h' | xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v chain="$chain" '
    BEGIN { n = split(chain, c, " "); for (i = 1; i <= n; i++) rank[c[i]] = i }
    {
      split($0, part, ":"); file = part[1]; line = part[2]
      split(file, dirs, "/"); from = dirs[2]
      if (!match($0, /"[^"]+"/)) next
      inc = substr($0, RSTART + 1, RLENGTH - 2)
      if (inc !~ /\//) next  # a header beside the file
      split(inc, idirs, "/"); to = idirs[1]
      if (from == to || from == "app" || from == "main.cpp") next
      ok = 0
      if (from == "shell") ok = (to == "platform")
      else if ((from in rank) && (to in rank)) ok = (rank[to] <= rank[from])
      if (!ok) { printf "%s:%s: %s/ may not include \"%s\"\n", file, line, from, inc; bad = 1 }
    }
    END {
      if (bad) { print "layer order: " chain " (each sees those to its left); shell sees platform; app sees all"; exit 1 }
      print "layers ok"
    }'
