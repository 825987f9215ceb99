#!/usr/bin/env bash
# Endurance run: the agent program through 1,000 management sessions against
# both simulators, its memory, descriptors and threads sampled every 100
# sessions. The driver (simulators and server) comes from BUILD_DIR, the
# agent from AGENT_BUILD_DIR (BUILD_DIR by default): only the agent is under
# test, so a sanitizer run needs nothing but the agent built with it. With an
# agent of a sanitizer build (DRAVIK_SANITIZE) the memory bounds are left
# out, as AddressSanitizer's quarantine holds freed memory on purpose, and
# LeakSanitizer's report at the agent's exit decides instead.
# Usage: bench/run_endurance.sh BUILD_DIR [AGENT_BUILD_DIR] [endurance_bench options]
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [AGENT_BUILD_DIR] [endurance_bench options]" >&2
  exit 2
fi
build=$1
shift
agent_build=$build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  agent_build=$1
  shift
fi

cmake --build "$build" -j2 --target endurance_bench >/dev/null
cmake --build "$agent_build" -j2 --target Dravik >/dev/null
options=()
if grep -q '^DRAVIK_SANITIZE:BOOL=ON$' "$agent_build/CMakeCache.txt"; then
  options+=(--no-memory-bounds)
  # Leaks are looked for at the agent's exit. The sanitizers exit with 1 by
  # default, the agent's own status after SIGTERM: a status of their own
  # keeps a report from passing for a clean exit.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:exitcode=23"
fi
echo "uptime: $(uptime)"
start=$(date +%s)
status=0
"$build/bench/endurance_bench" --agent "$agent_build/main/Dravik" "${options[@]}" "$@" || status=$?
echo "wall time: $(($(date +%s) - start)) s"
exit "$status"
