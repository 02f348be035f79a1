#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

# Installs what building, running and testing orvalink needs on Debian 12: Debian
# packages through apt-get (with sudo when not root) and the npm packages of the page
# tests. Quick and silent when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

# packaging_sources_test compares this list with debian/control's Build-Depends: a package
# the package build needs goes into both.
packages=(
  build-essential cmake pkg-config git
  libssl-dev libopus-dev libpipewire-0.3-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxi-dev xvfb xauth xdotool x11-utils imagemagick python3
  pipewire pipewire-bin wireplumber dbus sox espeak-ng
  fonts-dejavu-core chromium nodejs npm
  scdoc desktop-file-utils appstream procps
  clang-19 libclang-rt-19-dev clang-format
  debhelper lintian  # the Debian source package (debian/) and its check
  libspeexdsp-dev  # the microphone's noise suppression and gain control
  # the Wayland window test (headless compositor, screenshots) and desktop notifications
  weston libnotify-dev
  libopusenc-dev libopusfile-dev libogg-dev  # recordings of overs (Ogg Opus), read back in tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's npm package is not needed where node already ships npm.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == npm || "$p" == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ -f frontend/package.json ]]; then
  if [[ ! -d frontend/node_modules ]] || [[ frontend/package-lock.json -nt frontend/node_modules ]]; then
    (cd frontend && npm ci --silent --no-audit --no-fund >/dev/null)
    touch frontend/node_modules
  fi
fi
