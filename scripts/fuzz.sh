#!/usr/bin/env bash
# Runs fuzzers of the fuzzing build (scripts/test.sh fuzz builds it), each
# with its dictionary and input length from fuzz/targets, on a copy of its
# in-tree corpus: the corpus in fuzz/corpus/ only grows by hand. What a run
# adds stays in build/fuzz/corpus/<target>, a finding lands in
# build/fuzz/findings/<target>/.
#   scripts/fuzz.sh SECONDS [TARGET...]   every target (or those named), as many at
#                                         once as there are cores (FUZZ_JOBS)
# Fails when any target found a crash, a leak or a timeout.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: $0 SECONDS [TARGET...]}
shift
build=build/fuzz
# Each fuzzer uses one core: run as many at once as there are.
jobs=${FUZZ_JOBS:-$(nproc)}
# Without the path the sanitizers print a finding's stack without names.
if symbolizer=$(command -v llvm-symbolizer); then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi

# Runs one target; its output goes to its log, its outcome to its status file.
run() {
  local target=$1 dict=$2 max_len=$3
  local corpus="$build/corpus/$target" findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$target"/* "$corpus"/
  local options=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1
                 -artifact_prefix="$findings/")
  [ "$dict" = "-" ] || options+=(-dict=fuzz/dict/"$dict".dict)
  local status=0
  "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" </dev/null 2>"$build/fuzz_$target.log" || status=$?
  echo "$status" > "$build/fuzz_$target.status"
}

targets=()
while read -r target dict max_len; do
  case "$target" in ''|'#'*) continue ;; esac
  if [ $# -gt 0 ] && [[ " $* " != *" $target "* ]]; then continue; fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$target" "$dict" "$max_len" &
  targets+=("$target")
done < fuzz/targets
wait

failed=()
for target in "${targets[@]}"; do
  echo "--- $target"
  log="$build/fuzz_$target.log"
  if [ "$(cat "$build/fuzz_$target.status")" != 0 ]; then
    sed -n '/property does not hold\|ERROR: \|^==[0-9]*==/,$p' "$log" | head -n 60
    failed+=("$target")
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
