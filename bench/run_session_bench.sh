#!/usr/bin/env bash
# Management session benchmark: the agent program as a child process between
# the management-server simulator (in the benchmark's process, timing at the
# server's end) and the controller simulator, with the baselines measured in
# the same run. Prints one table per measurement.
# Usage: bench/run_session_bench.sh BUILD_DIR [--quick] [session_bench options]
#   --quick   skip the 60 seconds of idle CPU measurement
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [--quick] [session_bench options]" >&2
  exit 2
fi
build=$1
shift
idle=60
if [ "${1:-}" = "--quick" ]; then
  idle=0
  shift
fi

cmake --build "$build" --target session_bench Dravik >/dev/null
echo "uptime: $(uptime)"
"$build/bench/session_bench" --agent "$build/main/Dravik" --idle-seconds "$idle" "$@"
