#!/usr/bin/env bash
# Filter benchmark: the agent's template filter against jq on the same
# 10,000-node controller topology. Each tool reads the file, keeps a few
# members of every node and site and writes the result to a file; the results
# are then compared as JSON values. Usage: bench/run_filter_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
runs=11
jq=/usr/bin/jq

template='{"nodes":[{"name":1,"mac_addr":1,"status":1,"golay_idx":{"*":1}}],"sites":[{"name":1,"location":{"*":1}}]}'
# The same selection in jq: it holds for this input, where every node and site
# has the members named and golay_idx and location are never empty or all null.
jq_filter='{nodes: [.nodes[] | {name, mac_addr, status, golay_idx: (.golay_idx | with_entries(select(.value != null)))}],
  sites: [.sites[] | {name, location: (.location | with_entries(select(.value != null)))}]}'

cmake --build "$build" --target gen_topology filter_json >/dev/null
work=$build/bench/filter-run
mkdir -p "$work"
input=$work/topology.json
"$build/bench/gen_topology" "$input"
input_bytes=$(stat -c %s "$input")

# time_once OUT COMMAND...: runs COMMAND once with its standard output in OUT
# and its standard error in $work/last.err; sets `wall` and `cpu` (user +
# system), both in microseconds.
time_once() {
  local out=$1 start end
  shift
  start=${EPOCHREALTIME/./}
  { TIMEFORMAT='%3U %3S'; time "$@" >"$out" 2>"$work/last.err"; } 2>"$work/last.time"
  end=${EPOCHREALTIME/./}
  wall=$((end - start))
  cpu=$(awk '{ printf "%d", ($1 + $2) * 1000000 }' "$work/last.time")
}

# filter_json keeps its parsed document in huge pages (a first touch of a
# 4 KiB page is dear on virtual machines); jq_huge is jq given the same
# through glibc's malloc, to show how much of the gap that alone explains.
run_ours() { time_once /dev/null "$build/bench/filter_json" "$template" "$input" "$work/ours.json"; }
run_jq() { time_once "$work/jq.json" "$jq" -c "$jq_filter" "$input"; }
run_jq_huge() { GLIBC_TUNABLES=glibc.malloc.hugetlb=1 time_once "$work/jq_huge.json" "$jq" -c "$jq_filter" "$input"; }

tools=(ours jq jq_huge)
declare -A walls cpus
steps=()
# Run 0 warms the page cache and is not counted; the tools take turns so that
# a busy moment of the machine hits all of them alike.
for ((i = 0; i <= runs; i++)); do
  for tool in "${tools[@]}"; do
    "run_$tool"
    if ((i > 0)); then
      walls[$tool]+=" $wall"
      cpus[$tool]+=" $cpu"
      if [ "$tool" = ours ]; then steps+=("$wall $(cat "$work/last.err")"); fi
    fi
  done
done

best() { printf '%s\n' $1 | sort -n | head -n 1; }
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=$(sed -n "s/^CMAKE_CXX_FLAGS_${build_type^^}:[A-Z]*=//p" "$build/CMakeCache.txt")
printf 'input: %s, %.2f MB; %d runs each; build type %s (%s); %s\n\n' "$(basename "$input")" \
  "$(awk -v b="$input_bytes" 'BEGIN { print b / 1e6 }')" "$runs" "${build_type:-none}" "$flags" "$("$jq" --version)"
printf '%-10s %9s %10s %14s %14s %14s\n' tool "best ms" "median ms" "MB/s (median)" "median cpu ms" "jq/ours (med)"
for tool in "${tools[@]}"; do
  awk -v name="$tool" -v bytes="$input_bytes" -v b="$(best "${walls[$tool]}")" -v m="$(median "${walls[$tool]}")" \
    -v c="$(median "${cpus[$tool]}")" -v ours="$(median "${walls[ours]}")" 'BEGIN {
    printf "%-10s %9.1f %10.1f %14.0f %14.1f %13.1fx\n", name, b / 1000, m / 1000, bytes / m, c / 1000, m / ours
  }'
done
printf '\nours, steps of the fastest run: %s\n' "$(printf '%s\n' "${steps[@]}" | sort -n | head -n 1 | cut -d' ' -f2-)"
printf 'jq/ours on best times: %s\n' "$(awk -v j="$(best "${walls[jq]}")" -v o="$(best "${walls[ours]}")" 'BEGIN { printf "%.1fx", j / o }')"

same=$("$jq" -n --slurpfile a "$work/ours.json" --slurpfile b "$work/jq.json" '$a == $b')
cmp -s "$work/jq.json" "$work/jq_huge.json" || same=false
counts=$("$jq" -r '"\(.nodes | length) nodes, \(.sites | length) sites"' "$work/ours.json")
echo "results equal as JSON values: $same ($counts)"
[ "$same" = true ]
