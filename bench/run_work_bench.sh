#!/usr/bin/env bash
# Agent CPU per unit of work: the agent program as a child process between
# the management-server simulator (in the benchmark's process, playing the
# server) and the controller simulator, doing bulk requests, event
# forwarding, RPC calls and stats batches, each beside a baseline measured
# in the same run; then its memory. Prints one table.
# Usage: bench/run_work_bench.sh BUILD_DIR [--agent PATH] [work_bench options]
#   --agent PATH   the agent program to measure (default BUILD_DIR/main/Dravik),
#                  so that another build of it runs under the same driver
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [--agent PATH] [work_bench options]" >&2
  exit 2
fi
build=$1
shift
agent=$build/main/Dravik
targets=(work_bench Dravik)
if [ "${1:-}" = "--agent" ]; then
  [ $# -ge 2 ] || { echo "--agent needs a path" >&2; exit 2; }
  agent=$2
  targets=(work_bench)
  shift 2
fi

cmake --build "$build" --target "${targets[@]}" >/dev/null
[ -x "$agent" ] || { echo "no agent program at $agent" >&2; exit 1; }
echo "uptime at start: $(uptime)"
status=0
"$build/bench/work_bench" --agent "$agent" "$@" || status=$?
echo "uptime at end: $(uptime)"
exit "$status"
