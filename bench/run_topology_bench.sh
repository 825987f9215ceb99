#!/usr/bin/env bash
# Bulk API benchmark: the adapter's GetTopology with a filtering template
# against curl + jq doing the same selection, both on the 10,000-node topology
# of a running controller simulator. The results are compared as JSON values.
# Usage: bench/run_topology_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
runs=11
nodes=10000
jq=/usr/bin/jq
curl=/usr/bin/curl

# The template and the jq program select the same members (see run_filter_bench.sh).
template='{"nodes":[{"name":1,"mac_addr":1,"status":1,"golay_idx":{"*":1}}],"sites":[{"name":1,"location":{"*":1}}]}'
jq_filter='{nodes: [.nodes[] | {name, mac_addr, status, golay_idx: (.golay_idx | with_entries(select(.value != null)))}],
  sites: [.sites[] | {name, location: (.location | with_entries(select(.value != null)))}]}'

cmake --build "$build" --target ctlrsim topology_bench >/dev/null
work=$build/bench/topology-run
mkdir -p "$work"

"$build/sim/ctlrsim" --nodes "$nodes" --port 0 --event-rate 0 >"$work/ctlrsim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do
  port=$(sed -n 's|.*on http://127.0.0.1:\([0-9]*\) .*|\1|p' "$work/ctlrsim.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "ctlrsim did not start" >&2; cat "$work/ctlrsim.out" >&2; exit 1; }
url=http://127.0.0.1:$port
topology_bytes=$("$curl" -s "$url/api/v2/getTopology" | wc -c)

# Ours: one process, one warm-up call, then $runs calls; it prints each call's
# wall time in milliseconds, sorted.
"$build/bench/topology_bench" "$url" "$template" "$work/ours.json" "$runs" >"$work/ours.times"

# curl + jq: one warm-up run, then $runs runs, each timed from start to exit.
jq_times=()
for ((i = 0; i <= runs; i++)); do
  start=${EPOCHREALTIME/./}
  "$curl" -s "$url/api/v2/getTopology" | "$jq" -c "$jq_filter" >"$work/jq.json"
  end=${EPOCHREALTIME/./}
  if ((i > 0)); then jq_times+=("$(awk -v us=$((end - start)) 'BEGIN { printf "%.3f", us / 1000 }')"); fi
done
printf '%s\n' "${jq_times[@]}" | sort -n >"$work/jq.times"

median() { awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$1"; }
best() { head -n 1 "$1"; }

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
printf 'topology: %d nodes, %.2f MB from ctlrsim; %d runs each after one warm-up; build type %s; %s, %s\n\n' \
  "$nodes" "$(awk -v b="$topology_bytes" 'BEGIN { print b / 1e6 }')" "$runs" "${build_type:-none}" \
  "$("$jq" --version)" "$("$curl" --version | head -n 1 | cut -d' ' -f1-2)"
printf '%-14s %9s %10s\n' "" "best ms" "median ms"
printf '%-14s %9.1f %10.1f\n' GetTopology "$(best "$work/ours.times")" "$(median "$work/ours.times")"
printf '%-14s %9.1f %10.1f\n' "curl + jq" "$(best "$work/jq.times")" "$(median "$work/jq.times")"
printf '\n(curl + jq) / GetTopology: %s on medians, %s on best times\n' \
  "$(awk -v j="$(median "$work/jq.times")" -v o="$(median "$work/ours.times")" 'BEGIN { printf "%.1fx", j / o }')" \
  "$(awk -v j="$(best "$work/jq.times")" -v o="$(best "$work/ours.times")" 'BEGIN { printf "%.1fx", j / o }')"

same=$("$jq" -n --slurpfile a "$work/ours.json" --slurpfile b "$work/jq.json" '$a[0].topology == $b[0]')
counts=$("$jq" -r '.topology | "\(.nodes | length) nodes, \(.sites | length) sites"' "$work/ours.json")
echo "results equal as JSON values: $same ($counts)"
[ "$same" = true ]
