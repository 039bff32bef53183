#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12. Idempotent:
# apt only runs when a package is missing, npm ci only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  build-essential cmake pkg-config git ca-certificates ccache clang-format-14
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libssl-dev libsqlite3-dev
  libcurl4-openssl-dev libbrotli-dev brotli libsecret-1-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  nodejs npm
  # run time
  libwebkit2gtk-4.1-0 gnome-keyring dbus dbus-x11 libsecret-tools
  # a work's sounds: the media player's WAV and MP3 (mpg123) decoders
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  fonts-noto-cjk fonts-noto-color-emoji fonts-thai-tlwg
  xdg-utils
  # tests
  xvfb xauth webkit2gtk-driver at-spi2-core procps psmisc
  # a start-up dialog seen and closed on the display, a state.db made and held locked
  xdotool x11-utils sqlite3
  # a work's own sounds and fonts made as a case runs: an MP3 encoder, WOFF and WOFF2 encoders
  lame woff-tools woff2
  # the HTML entity list the tag tests check (html.entities)
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine that already has node from elsewhere keeps it: Debian's nodejs would conflict.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "→ installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f frontend/package-lock.json ]]; then
  stamp=frontend/node_modules/.lock-stamp
  sum=$(sha256sum frontend/package-lock.json | cut -d' ' -f1)
  if [[ ! -f $stamp || $(cat "$stamp") != "$sum" ]]; then
    (cd frontend && npm ci --no-audit --no-fund)
    echo "$sum" >"$stamp"
  fi
fi
if [[ -f tests/e2e/package-lock.json ]]; then
  stamp=tests/e2e/node_modules/.lock-stamp
  sum=$(sha256sum tests/e2e/package-lock.json | cut -d' ' -f1)
  if [[ ! -f $stamp || $(cat "$stamp") != "$sum" ]]; then
    (cd tests/e2e && npm ci --no-audit --no-fund)
    echo "$sum" >"$stamp"
  fi
fi
