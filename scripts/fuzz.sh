#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fuzz.sh -- builds the libFuzzer targets with clang (build-fuzz/), replays
# every committed corpus, then fuzzes each target for a bounded time.
# A crash, an input that runs past the timeout or past the memory limit
# stops it with a non-zero status; the input is left in build-fuzz/artifacts/.
#
# Usage: scripts/fuzz.sh [seconds per target (default 60)] [target...]
# Targets: commands patmat statfile (default: all three).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(commands patmat statfile)
build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

scripts/deps.sh --fuzz
cmake -S . -B $build -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMONITOR_FUZZ=ON
cmake --build $build -j "$jobs" --target fuzzers
mkdir -p $build/artifacts

# What libFuzzer prints at the end of a run: executions, speed, corpus, memory.
summary() {
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::|Done [0-9]+ runs)' "$1" || true
}

# Runs one fuzzer invocation with its log in $log; on failure shows the log's
# end and says where the input went.
run() {
  local t=$1 log=$2
  shift 2
  if ! $build/fuzz/fuzz_"$t" "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz.sh: fuzz_$t FAILED; its input is in $build/artifacts/ (add it to" \
         "fuzz/corpus/$t/ together with the fix)" >&2
    exit 1
  fi
}

for t in "${targets[@]}"; do
  echo "== replay fuzz/corpus/$t"
  run "$t" $build/replay-"$t".log -runs=0 fuzz/corpus/"$t"
  summary $build/replay-"$t".log
done

for t in "${targets[@]}"; do
  echo "== fuzz_$t for $seconds s"
  mkdir -p $build/corpus/"$t"  # new inputs go here, not into the committed seeds
  run "$t" $build/fuzz-"$t".log -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict=fuzz/"$t".dict -artifact_prefix=$build/artifacts/"$t"- \
    $build/corpus/"$t" fuzz/corpus/"$t"
  summary $build/fuzz-"$t".log
done
