#!/usr/bin/env bash
# Installs the Debian packages Brimlet builds and tests with, when missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev googletest libbenchmark-dev
          libncurses-dev libasound2-dev libvterm-dev libpng-dev
          clang clang-format libclang-rt-14-dev tmux sox kbd console-setup-linux
          crashmail binkd dpkg-dev man-db groff-base libcpp-httplib-dev chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm (for the browser test's tools) may come from elsewhere than
# Debian, with npm inside the nodejs package: take Debian's only when missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
