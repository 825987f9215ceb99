#!/usr/bin/env bash
# Runs fuzzers of the fuzzing build (scripts/test.sh fuzz builds it), each
# with its dictionary and input length from fuzz/targets, on a copy of its
# in-tree corpus: the corpus in fuzz/corpus/ only grows by hand. What a run
# adds stays in build/fuzz/corpus/<target>, a finding lands in
# build/fuzz/findings/<target>/.
#   scripts/fuzz.sh SECONDS [TARGET...]   every target (or those named) in turn
# Fails when any target found a crash, a leak or a timeout.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: $0 SECONDS [TARGET...]}
shift
build=build/fuzz
failed=()
# Without the path the sanitizers print a finding's stack without names.
if symbolizer=$(command -v llvm-symbolizer); then export ASAN_SYMBOLIZER_PATH=$symbolizer; fi

while read -r target dict max_len; do
  case "$target" in ''|'#'*) continue ;; esac
  if [ $# -gt 0 ] && [[ " $* " != *" $target "* ]]; then continue; fi
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$target"/* "$corpus"/
  options=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ "$dict" = "-" ] || options+=(-dict=fuzz/dict/"$dict".dict)
  echo "--- $target"
  log="$build/fuzz_$target.log"
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" </dev/null 2>"$log"; then
    sed -n '/property does not hold\|ERROR: \|^==[0-9]*==/,$p' "$log" | head -n 60
    failed+=("$target")
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
done < fuzz/targets

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
