#!/usr/bin/env bash
# Installs whatever is missing, builds, and runs every test.
#   scripts/test.sh            native build (the product's size-optimised build)
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build
#   scripts/test.sh armhf      32-bit ARM cross-build, tests run under qemu-arm-static
#   scripts/test.sh fuzz       clang build of the parsers' fuzzers, each run for a short time
#   scripts/test.sh packages   Debian packages of both architectures checked, and the
#                              amd64 ones installed and run under runit here (needs root)
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-native}
source scripts/flavours.sh
if [ "$flavour" != packages ] && ! flavour_settings "$flavour"; then
  echo "usage: $0 [native|sanitize|armhf|fuzz|packages]" >&2
  exit 2
fi
dir="build/$flavour"

scripts/install-deps.sh
if [ "$flavour" = fuzz ]; then
  # 15 seconds per target keeps the whole stage, build included, within 10
  # minutes on two cores; long runs are scripts/fuzz.sh's (fuzz/README.md).
  CC=clang-15 CXX=clang++-15 cmake -S . -B "$dir" -G Ninja "${settings[@]}"
  cmake --build "$dir" --target dravik_fuzzers
  scripts/fuzz.sh 15
  exit
fi
if [ "$flavour" = packages ]; then
  # From the native and armhf builds, which the other stages have built.
  scripts/package.sh native
  scripts/package.sh armhf
  tests/packaging/check_packages.sh build/native build/armhf
  cmake --build build/native --target ctlrsim mgmtsim
  tests/packaging/install_test.sh build/native
  exit
fi
cmake -S . -B "$dir" -G Ninja "${settings[@]}"
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --parallel 2 --timeout 300
