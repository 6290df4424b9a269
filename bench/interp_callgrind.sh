#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# interp_callgrind.sh -- the instructions that one silent checkpoint in an
# interpreter's instruction loop adds: callgrind's count of run() (and all
# it calls) in bench/interp.c built with the site, against the same build
# with MONITOR_DISABLE, which has none.  Same compiler, same flags.
#   bench/interp_callgrind.sh [build-dir] [n]   (default build-bench, fib(27))
set -euo pipefail
dir=${1:-build-bench}/bench
n=${2:-27}
command -v valgrind >/dev/null || { echo "interp_callgrind.sh: valgrind is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
count() {
  valgrind --tool=callgrind --toggle-collect=run --callgrind-out-file="$tmp/$1.out" \
    "$dir/$1" "$n" </dev/null >"$tmp/$1.stdout" 2>"$tmp/$1.err" || {
    cat "$tmp/$1.err" >&2
    exit 1
  }
  grep -q "fib($n) = " "$tmp/$1.stdout" || { echo "$1 gave no result" >&2; exit 1; }
  sed -n 's/^summary: \([0-9]*\).*/\1/p' "$tmp/$1.out"
}
with=$(count interp_site)
without=$(count interp_nosite)
awk -v w="$with" -v wo="$without" -v n="$n" 'BEGIN {
  pct = (w - wo) * 100.0 / wo
  printf "interpreter fib(%d), instructions of run(): %d with the site, %d without: %+.2f %% (target <= +4 %%) %s\n",
         n, w, wo, pct, pct <= 4 ? "met" : "NOT MET"
}'
