#!/bin/sh
# SPDX-License-Identifier: MIT
# steer.sh -- N processes (default 100) of bench/steer_host, each with four
# threads in a loop of checkpoints, all steered by one
#   monitor-console -c 'TRACE 2 net*;LEVEL 3' --all
# The wall time of that command, REPS times (default 5), then STAT of every
# process, which must show both settings in all of them.  Not a test: `make
# steer` builds and runs it (argument: the build folder, default build-bench).
set -eu
BUILD=${1:-build-bench}
N=${N:-100}
REPS=${REPS:-5}
HOST=$BUILD/bench/steer_host
CLIENT=$BUILD/tools/monitor-console
[ -x "$HOST" ] && [ -x "$CLIENT" ] || { echo "steer.sh: build $HOST and $CLIENT first" >&2; exit 2; }

# A folder of sockets of this run's own, so that no other process is steered.
RUN=$(mktemp -d)
export XDG_RUNTIME_DIR="$RUN"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT INT TERM

i=0
while [ "$i" -lt "$N" ]; do
  DBG_CONSOLE=unix "$HOST" </dev/null >/dev/null 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
tries=0
until [ "$("$CLIENT" --list | grep -c ' running$')" -eq "$N" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || { echo "steer.sh: the $N processes did not all come up" >&2; exit 1; }
  sleep 0.05
done

echo "steering $N processes (4 threads each) with one monitor-console -c ... --all:"
times=""
r=0
while [ "$r" -lt "$REPS" ]; do
  start=$(date +%s%N)
  "$CLIENT" -c 'TRACE 2 net*;LEVEL 3' --all >"$RUN/steer.out"
  end=$(date +%s%N)
  times="$times $(( (end - start) / 1000 ))"
  r=$((r + 1))
done
echo "$times" | tr ' ' '\n' | grep . | awk '{ printf "  run %d: %.1f ms\n", NR, $1 / 1000 }'
echo "$times" | tr ' ' '\n' | grep . | sort -n | awk '
  { t[NR] = $1 / 1000 }
  END { printf "wall time: min %.1f ms, median %.1f ms, max %.1f ms (target: under 1000 ms)\n",
               t[1], t[int((NR + 1) / 2)], t[NR]
        if (t[NR] >= 1000) exit 1 }'

"$CLIENT" -c STAT --all >"$RUN/stat.out"
levels=$(grep -c ': TRACE CONTROLS: gran = 1, skip = 0, level = 3$' "$RUN/stat.out" || true)
patterns=$(grep -c ':  2 net\*$' "$RUN/stat.out" || true)
echo "STAT: level 3 in $levels of $N processes, trace pattern 2 net* in $patterns of $N"
[ "$levels" -eq "$N" ] && [ "$patterns" -eq "$N" ]
