#!/usr/bin/env bash
# Builds the Debian packages dravik and dropcheck, with their -dbgsym
# packages of debug symbols, into build/<flavour>/packages.
#   scripts/package.sh          amd64, from the native build
#   scripts/package.sh armhf    armhf, from the 32-bit ARM cross-build
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-native}
source scripts/flavours.sh
if [[ ! "$flavour" =~ ^(native|armhf)$ ]] || ! flavour_settings "$flavour"; then
  echo "usage: $0 [native|armhf]" >&2
  exit 2
fi
dir="build/$flavour"

scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja "${settings[@]}" >/dev/null
cmake --build "$dir" --target Dravik dropcheck dravik_docs dropcheck_docs
rm -rf "$dir/packages"
# dpkg-shlibdeps finds the libraries of the packages' architecture through
# these, also when cross-building.
eval "$(dpkg-architecture -a "$(grep -oP 'CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\K[^"]+' "$dir/CPackConfig.cmake")" -s 2>/dev/null)"
(cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
ls -l "$dir/packages"/*.deb "$dir/packages"/*.ddeb 2>/dev/null || ls -l "$dir/packages"
