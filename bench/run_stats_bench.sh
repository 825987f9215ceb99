#!/usr/bin/env bash
# Stats benchmark: E2E::Stats for a batch of devices with every table and the
# status dump, against the controller simulator running as a process of its
# own, so the memory figures are the agent's alone.
# Usage: bench/run_stats_bench.sh BUILD_DIR [DEVICES [CALLS]]
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [DEVICES [CALLS]]" >&2
  exit 2
fi
build=$1
devices=${2:-100}
calls=${3:-50}
port=${STATS_BENCH_PORT:-18571}

cmake --build "$build" --target stats_bench ctlrsim >/dev/null
# Enough nodes that the status reports hold the batch (a few never came up).
"$build/sim/ctlrsim" --port "$port" --nodes $((devices + devices / 2)) >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
"$build/bench/stats_bench" "http://127.0.0.1:$port" "$devices" "$calls"
