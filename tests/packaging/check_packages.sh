#!/usr/bin/env bash
# Checks the built packages of both architectures without installing them:
# lintian finds no error in any, and the armhf agent package holds the
# service's files and a program that runs under the emulator.
#   tests/packaging/check_packages.sh NATIVE_BUILD_DIR ARMHF_BUILD_DIR
set -euo pipefail
native=$1
armhf=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

for deb in "$native"/packages/*.deb "$armhf"/packages/*.deb; do
  echo "--- lintian $(basename "$deb")"
  lintian --fail-on error --info "$deb"
done

deb=$(ls "$armhf"/packages/dravik_*_armhf.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/Dravik ./usr/lib/dravik/start ./etc/dravik/dravik.yml ./etc/sv/dravik/run \
            ./etc/sv/dravik/log/run ./lib/systemd/system/dravik.service ./usr/share/man/man8/Dravik.8.gz; do
  grep -q " $path\$" <<<"$contents" || fail "$path is not in $(basename "$deb")"
done
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
kind=$(file -b "$unpacked/usr/bin/Dravik")
[[ $kind == *"ARM, EABI5"* && $kind == *", stripped"* ]] || fail "not a stripped ARM program: $kind"
version=$(dpkg-deb -f "$deb" Version)
[ "$(qemu-arm-static "$unpacked/usr/bin/Dravik" -v)" = "$version" ] || fail "the armhf agent does not run"
echo "packages checked"
