#!/usr/bin/env bash
# Installs whatever is missing, builds, and runs every test.
#   scripts/test.sh            native build (the product's size-optimised build)
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build
#   scripts/test.sh armhf      32-bit ARM cross-build, tests run under qemu-arm-static
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-native}
case "$flavour" in
  native)   args=() ;;
  sanitize) args=(-DCMAKE_BUILD_TYPE=Debug -DDRAVIK_SANITIZE=ON -DDRAVIK_BENCH=OFF) ;;
  armhf)    args=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake) ;;
  *) echo "usage: $0 [native|sanitize|armhf]" >&2; exit 2 ;;
esac
dir="build/$flavour"

scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja "${args[@]}"
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --parallel 2 --timeout 300
