#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgtest-dev libgmock-dev
          libgl-dev fonts-noto-cjk
          # Qt's own Chinese texts, the man pages, the clang build and the Debian package
          qt6-translations-l10n help2man clang dpkg-dev
          # libFuzzer and the sanitizers of clang, for the fuzz harnesses
          libclang-rt-14-dev
          # the run records
          nlohmann-json3-dev
          # tools/kill-campaign, in the test command
          python3
          # the checks of the desktop entry, the metainfo, the file type and the package
          desktop-file-utils appstream lintian shared-mime-info
          # released jobs: minisign signatures, checked with libsodium
          minisign libsodium-dev
          # the station view under a real X server, driven by keys, and its screenshots
          xvfb xauth xdotool imagemagick
          # the results store and the identity stores: SQLite, the fleet's PostgreSQL (and a
          # server for the tests), charts
          libsqlite3-dev libpq-dev postgresql qt6-charts-dev libqt6opengl6-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
