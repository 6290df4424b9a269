#!/bin/sh
# SPDX-License-Identifier: MIT
# steer.sh -- N processes (default 100) of bench/steer_host, each with four
# threads in a loop of checkpoints, all steered by one
#   monitor-console -n -c 'TRACE 2 net*;LEVEL 3' --all
# in non-stop sessions (no thread held), and by the stopping
#   monitor-console -c 'TRACE 2 net*;LEVEL 3' --all
# for comparison.  The wall time of each, REPS times (default 5), the
# longest pause that any host thread saw in a checkpoint meanwhile (each
# host times its own), then STAT of every process, which must show both
# settings in all of them.  Not a test: `make steer` builds and runs it
# (argument: the build folder, default build-bench).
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
mkdir "$RUN/pause"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$RUN"
}
trap cleanup EXIT INT TERM

i=0
while [ "$i" -lt "$N" ]; do
  DBG_CONSOLE=unix STEER_OUT="$RUN/pause" "$HOST" </dev/null >/dev/null 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
tries=0
until [ "$("$CLIENT" --list | grep -c ' running$')" -eq "$N" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || { echo "steer.sh: the $N processes did not all come up" >&2; exit 1; }
  sleep 0.05
done

# The longest pause of any host thread since the last look (SIGUSR1 makes
# each host write its own, and start over).
longest_pause() {
  rm -f "$RUN"/pause/*
  for p in $pids; do kill -USR1 "$p"; done
  tries=0
  until [ "$(ls "$RUN/pause" | wc -l)" -eq "$N" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || break
    sleep 0.01
  done
  cat "$RUN"/pause/* | sort -n | tail -1 | awk '{ printf "%.2f ms", $1 / 1000000 }'
}

# steer OPTIONS LABEL TARGET_MS: REPS runs of monitor-console OPTIONS -c ... --all.
steer() {
  echo "steering $N processes (4 threads each) with one monitor-console $1 -c ... --all:"
  longest_pause >/dev/null
  times=""
  r=0
  while [ "$r" -lt "$REPS" ]; do
    start=$(date +%s%N)
    "$CLIENT" $1 -c 'TRACE 2 net*;LEVEL 3' --all >"$RUN/steer.out"
    end=$(date +%s%N)
    times="$times $(( (end - start) / 1000 ))"
    r=$((r + 1))
  done
  pause=$(longest_pause)
  echo "$times" | tr ' ' '\n' | grep . | awk '{ printf "  run %d: %.1f ms\n", NR, $1 / 1000 }'
  echo "$times" | tr ' ' '\n' | grep . | sort -n | awk -v label="$2" -v target="$3" -v pause="$pause" '
    { t[NR] = $1 / 1000 }
    END { printf "%s wall time: min %.1f ms, median %.1f ms, max %.1f ms (target: under %d ms)\n",
                 label, t[1], t[int((NR + 1) / 2)], t[NR], target
          printf "%s longest pause of any host thread in a checkpoint meanwhile: %s\n", label, pause
          if (t[NR] >= target) exit 1 }'
}

# The same look with nobody steering, for a second: what the machine's own
# scheduling gives a checkpoint (a thread preempted inside one) when every
# core is busy.
longest_pause >/dev/null
sleep 1
echo "idle: longest pause of any host thread in a checkpoint over 1 s with nobody steering: $(longest_pause)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

status=0
steer -n "non-stop:" 100 || status=1
steer "" "stopping:" 1000 || status=1

"$CLIENT" -c STAT --all >"$RUN/stat.out"
levels=$(grep -c ': TRACE CONTROLS: gran = 1, skip = 0, level = 3$' "$RUN/stat.out" || true)
patterns=$(grep -c ':  2 net\*$' "$RUN/stat.out" || true)
echo "STAT: level 3 in $levels of $N processes, trace pattern 2 net* in $patterns of $N"
[ "$levels" -eq "$N" ] && [ "$patterns" -eq "$N" ] && [ "$status" -eq 0 ]
