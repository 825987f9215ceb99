#!/usr/bin/env bash
# Installs every Debian package the project needs: the native build, the tests
# and their real peers (OpenSSH, nginx, jq, curl), the demo's throwaway CA (openssl),
# the armhf cross-build with its emulator, clang for the fuzzers, clang-format, and the
# packages' checks (lintian, runit, systemd-analyze). Safe to
# run again; quick when everything is present.
set -euo pipefail

native=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libboost-filesystem1.81-dev libboost-system1.81-dev
  libssl-dev libssh-dev libyaml-cpp-dev libfmt-dev
  googletest libgtest-dev libgmock-dev
  openssh-server openssh-client openssl jq curl procps coreutils
  nginx libnginx-mod-http-lua
  crossbuild-essential-armhf qemu-user-static
  # fuzzers: clang 15, its libFuzzer and sanitizer runtimes (Debian 12 has no libclang-rt-15-dev), llvm-symbolizer
  clang-15 libclang-common-15-dev llvm-14
  # the code's layout, checked in CI (scripts/check-format.sh)
  clang-format
  # packages: their checks, and the supervisor the installed service runs under
  lintian runit man-db systemd
)
# The armhf libraries go in the same apt call as the native ones: installing
# them separately may upgrade shared amd64 packages underneath the first set.
# yaml-cpp's -dev package is not multi-arch, so only its runtime library is
# taken for armhf and the native headers serve both builds.
armhf=(
  libc6-dev:armhf libstdc++-12-dev:armhf
  libboost1.81-dev:armhf libboost-json1.81-dev:armhf libboost-url1.81-dev:armhf
  libboost-filesystem1.81-dev:armhf libboost-system1.81-dev:armhf
  libssl-dev:armhf libssh-dev:armhf libyaml-cpp0.7:armhf libfmt-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${native[@]}" "${armhf[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${native[@]}" "${armhf[@]}"
