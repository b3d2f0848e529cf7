#!/usr/bin/env bash
# Installs the Debian packages Brimlet needs, when missing:
#   bash scripts/install-deps.sh        building the door and the spy, and every test
#   bash scripts/install-deps.sh run    building the door and the spy and running them
#   bash scripts/install-deps.sh package  the same, and building the Debian package
set -euo pipefail
# What building and running need.
run_packages=(cmake g++ make pkg-config libncurses-dev libasound2-dev
              libmicrohttpd-dev libmicrohttpd12 zlib1g-dev libedit-dev)
# What the tests, benchmarks and fuzz runs need besides: the test frameworks,
# the reference terminal, pictures and the console fonts they and the spy draw
# with, the sanitizer and fuzz runtimes, formatting, tmux, sound analysis, the
# echomail boards' tosser and mailer (and strace, which stops a door at a
# chosen system call; python3 runs the network of boards, writes the
# benchmarks' art corpus and prints their table), the package and manual page
# tools, debootstrap (the install blocks on a fresh root), the browser of the
# spy's page test, and libfaketime (the recorded
# launches move a door's time of day to see the time left it takes).
test_packages=(libgtest-dev googletest libbenchmark-dev libvterm-dev libpng-dev libfaketime
               console-setup-linux clang clang-format libclang-rt-14-dev tmux sox kbd
               crashmail binkd strace python3 debootstrap dpkg-dev lintian man-db groff-base chromium)
# What cpack -G DEB needs besides: dpkg-shlibdeps (in dpkg-dev) finds the
# libraries the package depends on, and CPack tells programs by file(1).
package_packages=(dpkg-dev file)
case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|package|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${1:-all}" = all ]; then
  # Node.js and npm (for the browser test's tools) may come from elsewhere than
  # Debian, with npm inside the nodejs package: take Debian's only when missing.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
