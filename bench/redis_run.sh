#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# bench/redis_run.sh -- Redis with one checkpoint per command, measured with
# redis-benchmark beside the same Redis built without the monitor.
#
#   bench/redis_run.sh [SOURCE]
#
# SOURCE is a Redis source tree or release tarball (redis-X.Y.Z.tar.gz).
# Without it the script takes Debian's source package (`apt-get source redis`,
# with a package list of its own in the scratch folder: the machine's apt
# settings are not touched; it needs dpkg-dev), unpacked without Debian's
# patches: upstream's release as it builds itself, with its own jemalloc.
# Where it can get no source it says so and exits 0 without measuring.
# Nothing is installed and nothing is written outside the scratch folder.
#
# What it does, in a scratch folder (REDIS_WORK, default a new folder under
# TMPDIR, removed at the end unless KEEP=1):
#   1. builds the monitor from this tree (Release, library only) and installs
#      it into the scratch folder; Redis finds it with pkg-config;
#   2. builds Redis three times (four with MONITOR_ALT, below): as it comes
#      ("plain"); with the monitor's compile options (frame pointers, no
#      sibling calls) but no checkpoint ("flags"); and linking the monitor
#      ("monitor"), with `dbg_init()` at the start of main and, first thing
#      in processCommand (src/server.c),
#         dbg("redis_command", 4, "%s argc %d", (char *)c->argv[0]->ptr, c->argc);
#   3. runs, REPS times, each configuration in turn (the order rotated every
#      repetition), a fresh server pinned to SERVER_CPUS and the plain tree's
#      redis-benchmark pinned to CLIENT_CPUS:
#         redis-benchmark -P 16 -t get,set -n N -q     (and -P 1 with N1)
#      The configurations, set through DBG_COMMANDS (the monitor's documented
#      way to configure a program without a terminal, docs/console.md):
#         plain    Redis without the monitor
#         flags    the same built with the monitor's compile options
#         silent   the monitor at its defaults (the checkpoint is silent)
#         R        LEVEL 5; TRCMD R     every command recorded into the ring
#         B        LEVEL 5; TRCMD B f   every command recorded into a file
#         C        LEVEL 5; TRCMD C     every command written to the console,
#                                       standard output on /dev/null
#      For B the records in the file are counted per command and compared
#      with Redis's own count (INFO commandstats): the lost must be 0.
#      Before each server ends, its processor time (schedstat: the main
#      thread, and all its threads) is divided by the GETs and SETs it ran:
#      a figure that the machine's other load disturbs less than requests/s.
#   4. prints each run, then the medians and their ratios to "plain".
#
# MONITOR_ALT=DIR adds a Redis linking the monitor of another source tree
# (an older commit, say: `git archive COMMIT | tar -x -C DIR`), whose
# configurations silent2, R2, B2 and C2 run in the same repetitions, so that
# two versions of the monitor are compared under the same load. The default
# configurations are then "plain silent R B C silent2 R2 B2 C2".
#
# Settings (environment): REPS (5), N (2000000, the -P 16 requests per test),
# N1 (200000, the -P 1 requests; 0 leaves the -P 1 runs out), CLIENTS (50),
# SERVER_CPUS (6,7), CLIENT_CPUS (8,9), CONFIGS ("plain flags silent R B C"),
# JOBS (4, build jobs), PORT (a free one from 21000 up), REDIS_WORK, KEEP,
# REDIS_MAKE_ARGS (added to every make of Redis, e.g. MALLOC=libc, or
# USE_SYSTEM_JEMALLOC=yes for a tree with Debian's patches), REUSE (1: keep
# the source and the Redis builds without the monitor already in REDIS_WORK;
# the monitor and the Redis linking it are built again in any case).
#
# Not part of `make test`; `make redis-bench` runs it.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REPS=${REPS:-5}
N=${N:-2000000}
N1=${N1:-200000}
CLIENTS=${CLIENTS:-50}
SERVER_CPUS=${SERVER_CPUS:-6,7}
CLIENT_CPUS=${CLIENT_CPUS:-8,9}
ALT=${MONITOR_ALT:-}
if [ -n "$ALT" ]; then
  if [ ! -f "$ALT/CMakeLists.txt" ] || [ ! -f "$ALT/monitor/include/monitor/dbg.h" ]; then
    printf 'redis_run: error: MONITOR_ALT=%s is not a source tree of the monitor\n' "$ALT" >&2
    exit 1
  fi
  ALT=$(cd "$ALT" && pwd)
  CONFIGS=${CONFIGS:-plain silent R B C silent2 R2 B2 C2}
else
  CONFIGS=${CONFIGS:-plain flags silent R B C}
fi
JOBS=${JOBS:-4}
KEEP=${KEEP:-0}

say() { printf 'redis_run: %s\n' "$*" >&2; }
skip() { say "skipped: $*"; exit 0; }
die() { say "error: $*"; exit 1; }

for tool in make cc cmake pkg-config; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/deps.sh build installs it)"
done
PIN_S=() PIN_C=()
if command -v taskset >/dev/null 2>&1; then
  PIN_S=(taskset -c "$SERVER_CPUS")
  PIN_C=(taskset -c "$CLIENT_CPUS")
else
  say "no taskset: the server and the client are not pinned"
fi

if [ -n "${REDIS_WORK:-}" ]; then
  WORK=$REDIS_WORK
  mkdir -p "$WORK" || die "cannot make $WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/redis-run.XXXXXX") || die "cannot make a scratch folder"
fi
WORK=$(cd "$WORK" && pwd)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; fi
  if [ "$KEEP" = 1 ] || [ -n "${REDIS_WORK:-}" ]; then say "scratch folder kept: $WORK"
  else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- 1. Redis's source -----------------------------------------------------
get_source() {
  local src=${1:-}
  mkdir -p "$WORK/src"
  if [ -n "$src" ]; then
    if [ -d "$src" ]; then
      [ -f "$src/src/server.c" ] || skip "$src is not a Redis source tree (no src/server.c)"
      cp -a "$src/." "$WORK/src/redis" || die "cannot copy $src"
    elif [ -f "$src" ]; then
      mkdir -p "$WORK/src/unpack"
      tar -xf "$src" -C "$WORK/src/unpack" || skip "cannot unpack $src"
      local top
      top=$(find "$WORK/src/unpack" -mindepth 2 -maxdepth 3 -path '*/src/server.c' | head -n 1)
      [ -n "$top" ] || skip "$src holds no Redis source tree"
      mv "$(dirname "$(dirname "$top")")" "$WORK/src/redis"
    else
      skip "no such source: $src"
    fi
    return
  fi
  command -v apt-get >/dev/null 2>&1 || skip "no Redis source given and no apt-get to fetch Debian's (give a source tree or tarball)"
  command -v dpkg-source >/dev/null 2>&1 || skip "no Redis source given and no dpkg-source (package dpkg-dev) to unpack Debian's"
  local suite
  # shellcheck disable=SC1091
  suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || skip "cannot tell the Debian release for its source package (give a source tree or tarball)"
  local apt="$WORK/apt"
  mkdir -p "$apt/lists/partial"
  printf 'deb-src http://deb.debian.org/debian %s main\n' "$suite" >"$apt/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/none"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -q)
  say "fetching Debian's source package of redis ($suite)"
  apt-get "${opts[@]}" update >"$apt/log" 2>&1 || skip "apt-get update of the source list failed ($apt/log)"
  # Upstream's tree, without Debian's patches: those build Redis only
  # against the system's jemalloc, where upstream builds the one it ships.
  (cd "$WORK/src" && apt-get "${opts[@]}" source --download-only redis >>"$apt/log" 2>&1 &&
     dpkg-source -x --skip-patches redis_*.dsc >>"$apt/log" 2>&1) ||
    skip "apt-get source redis failed (see $apt/log; or give a source tree or tarball)"
  local top
  top=$(find "$WORK/src" -mindepth 3 -maxdepth 3 -path '*/src/server.c' | head -n 1)
  [ -n "$top" ] || skip "Debian's source package holds no src/server.c"
  mv "$(dirname "$(dirname "$top")")" "$WORK/src/redis"
}
if [ "${REUSE:-0}" = 1 ] && [ -f "$WORK/src/redis/src/server.c" ]; then
  say "the source already in $WORK/src/redis"
else
  rm -rf "$WORK/src"
  get_source "${1:-}"
fi
VERSION=$(sed -n 's/^#define REDIS_VERSION "\(.*\)"/\1/p' "$WORK/src/redis/src/version.h" 2>/dev/null)
say "Redis ${VERSION:-(version unknown)} in $WORK/src/redis"

# --- 2. The monitor and three Redis builds ---------------------------------
# Builds the monitor of a source tree into a prefix of its own and sets
# MON_CFLAGS and MON_LIBS from its pkg-config file.
build_monitor() {  # source tree, name
  local src=$1 name=$2
  say "building the monitor of $src (Release) into $WORK/prefix-$name"
  rm -rf "$WORK/lib-$name" "$WORK/prefix-$name"
  { cmake -S "$src" -B "$WORK/lib-$name" -DCMAKE_BUILD_TYPE=Release -DMONITOR_TESTS=OFF \
      -DMONITOR_BUILD_TESTDRV=OFF -DMONITOR_BUILD_TOOLS=OFF -DCMAKE_INSTALL_PREFIX="$WORK/prefix-$name" &&
    cmake --build "$WORK/lib-$name" -j "$JOBS" &&
    cmake --install "$WORK/lib-$name"; } >"$WORK/lib-$name.log" 2>&1 ||
    die "the monitor did not build ($WORK/lib-$name.log)"
  local pc
  pc=$(find "$WORK/prefix-$name" -name monitor.pc | head -n 1)
  [ -n "$pc" ] || die "no monitor.pc in $WORK/prefix-$name"
  MON_CFLAGS=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags monitor) ||
    die "pkg-config cannot read $pc"
  MON_LIBS=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --libs --static monitor)
}

# The checkpoint and dbg_init, each at a line that must be there once.
patch_monitor() {
  local s=$1/src/server.c mk=$1/src/Makefile
  [ "$(grep -c '^int processCommand(client \*c) {$' "$s")" = 1 ] || die "processCommand not found in $s"
  [ "$(grep -c '^int main(int argc, char \*\*argv) {$' "$s")" = 1 ] || die "main not found in $s"
  [ "$(grep -c '^FINAL_LIBS=-lm$' "$mk")" = 1 ] || die "FINAL_LIBS=-lm not found in $mk"
  sed -i -e 's|^#include "server.h"$|&\n#include <monitor/dbg.h>|' \
    -e 's|^int processCommand(client \*c) {$|&\n    dbg("redis_command", 4, "%s argc %d", (char *)c->argv[0]->ptr, c->argc);|' \
    -e 's|^int main(int argc, char \*\*argv) {$|&\n    dbg_init();|' "$s"
  # The library after Redis's objects, before the system libraries (a
  # variable of make's, set on its command line).
  # shellcheck disable=SC2016
  sed -i 's|^FINAL_LIBS=-lm$|FINAL_LIBS=-lm $(MONITOR_LIBS)|' "$mk"
  [ "$(grep -c 'dbg("redis_command"\|dbg_init();\|<monitor/dbg.h>' "$s")" = 3 ] || die "patching $s failed"
}

build_redis() {  # name, then make's variables
  local name=$1; shift
  local dir=$WORK/$name
  # A monitored Redis is always built again: the monitor may have changed.
  if [ "${REUSE:-0}" = 1 ] && [ -x "$dir/src/redis-server" ] && [ "${name#monitor}" = "$name" ]; then
    say "Redis $name: the build already in $dir"
    return
  fi
  rm -rf "$dir"
  cp -a "$WORK/src/redis" "$dir" || die "cannot copy the source"
  case $name in monitor*) patch_monitor "$dir" ;; esac
  say "building Redis: $name"
  # shellcheck disable=SC2086  # REDIS_MAKE_ARGS: words for make, split
  make -C "$dir" -j "$JOBS" ${REDIS_MAKE_ARGS:-} "$@" >"$WORK/build-$name.log" 2>&1 ||
    die "Redis ($name) did not build ($WORK/build-$name.log)"
  [ -x "$dir/src/redis-server" ] || die "no redis-server in $dir/src"
}
build_monitor "$ROOT" monitor
MON_DESC=$(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo '?')
# The compile options alone, without the include path.
FLAGS_ONLY=$(for f in $MON_CFLAGS; do case $f in -I*) ;; *) printf '%s ' "$f" ;; esac; done)
build_redis plain
case " $CONFIGS " in *" flags "*) build_redis flags REDIS_CFLAGS="$FLAGS_ONLY" ;; esac
build_redis monitor REDIS_CFLAGS="$MON_CFLAGS" MONITOR_LIBS="$MON_LIBS"
nm "$WORK/monitor/src/redis-server" | grep -q ' T dbg_init$' || die "the monitored redis-server has no dbg_init"
if [ -n "$ALT" ]; then
  build_monitor "$ALT" monitor2
  build_redis monitor2 REDIS_CFLAGS="$MON_CFLAGS" MONITOR_LIBS="$MON_LIBS"
fi
CLI=$WORK/plain/src/redis-cli
BENCH=$WORK/plain/src/redis-benchmark

# --- 3. The runs -------------------------------------------------------------
if [ -z "${PORT:-}" ]; then
  PORT=21000
  while (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do PORT=$((PORT + 1)); done
fi
RUNS=$WORK/runs
mkdir -p "$RUNS"
RESULTS=$WORK/results.txt
: >"$RESULTS"

start_server() {  # config, run folder
  local config=$1 dir=$2 bin commands=
  local envs=()
  mkdir -p "$dir"
  case $config in
    plain) bin=$WORK/plain/src/redis-server ;;
    flags) bin=$WORK/flags/src/redis-server ;;
    *2) bin=$WORK/monitor2/src/redis-server ;;
    *) bin=$WORK/monitor/src/redis-server ;;
  esac
  case ${config%2} in
    silent) commands='GO' ;;
    R) commands='LEVEL 5;TRCMD R;GO' ;;
    B) commands="LEVEL 5;TRCMD B $dir/trace.dat;GO" ;;
    C) commands='LEVEL 5;TRCMD C;GO' ;;
  esac
  [ -n "$commands" ] && envs=("DBG_COMMANDS=$commands")
  (cd "$dir" && exec env "${envs[@]}" "${PIN_S[@]}" "$bin" \
      --port "$PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
      --logfile "$dir/server.log" --dir "$dir" </dev/null >/dev/null 2>"$dir/stderr") &
  SERVER_PID=$!
  local i
  for i in $(seq 1 200); do
    [ "$("$CLI" -p "$PORT" ping 2>/dev/null)" = PONG ] && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  die "the server ($config) did not answer (see $dir)"
}

stop_server() {  # run folder
  local dir=$1 t v main=0 all=0
  # The processor time the server has taken, in ns (the kernel's schedstat):
  # its main thread, and all its threads (Redis's own and the monitor's).
  for t in /proc/"$SERVER_PID"/task/*; do
    read -r v _ <"$t/schedstat" 2>/dev/null || continue
    all=$((all + v))
    [ "${t##*/}" = "$SERVER_PID" ] && main=$v
  done
  echo "$main $all" >"$dir/cpu"
  "$CLI" -p "$PORT" info commandstats >"$dir/commandstats" 2>/dev/null
  "$CLI" -p "$PORT" shutdown nosave >/dev/null 2>&1
  local i
  for i in $(seq 1 200); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$SERVER_PID" 2>/dev/null; then
    say "the server did not end at SHUTDOWN: killed ($dir)"
    kill -9 "$SERVER_PID" 2>/dev/null
  fi
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=
}

# One benchmark: appends "P config rep test rps" lines to RESULTS.
run_one() {  # pipeline, requests, config, rep
  local p=$1 n=$2 config=$3 rep=$4 dir=$RUNS/P$1-$3-$4
  start_server "$config" "$dir"
  "${PIN_C[@]}" "$BENCH" -p "$PORT" -P "$p" -c "$CLIENTS" -t set,get -n "$n" -q \
    </dev/null >"$dir/bench.out" 2>&1
  stop_server "$dir"
  tr '\r' '\n' <"$dir/bench.out" |
    sed -n 's/^\(SET\|GET\): \([0-9.]*\) requests per second.*/\1 \2/p' >"$dir/rps"
  [ "$(wc -l <"$dir/rps")" = 2 ] || die "redis-benchmark gave no figures (see $dir/bench.out)"
  local line=
  while read -r test rps; do
    printf 'P%s %s %s %s %s\n' "$p" "$config" "$rep" "$test" "$rps" >>"$RESULTS"
    line="$line $test $rps"
  done <"$dir/rps"
  # The server's processor time per GET or SET it ran.
  local cmds main all
  cmds=$(tr -d '\r' <"$dir/commandstats" |
    sed -n 's/^cmdstat_\(get\|set\):calls=\([0-9]*\),.*/\2/p' | awk '{s += $1} END {print s + 0}')
  read -r main all <"$dir/cpu"
  if [ "$cmds" -gt 0 ] && [ "${main:-0}" -gt 0 ]; then
    main=$(awk -v t="$main" -v n="$cmds" 'BEGIN {printf "%.1f", t / n}')
    all=$(awk -v t="$all" -v n="$cmds" 'BEGIN {printf "%.1f", t / n}')
    printf 'P%s %s %s CPU %s\nP%s %s %s CPUALL %s\n' "$p" "$config" "$rep" "$main" \
      "$p" "$config" "$rep" "$all" >>"$RESULTS"
    line="$line, server $main ns a request ($all all threads)"
  fi
  if [ "${config%2}" = B ]; then
    # Records in the file against the commands Redis counted (INFO itself
    # and SHUTDOWN come after INFO's count, so GET and SET are compared).
    local test want got lost msg=
    for test in set get; do
      want=$(sed -n "s/^cmdstat_$test:calls=\([0-9]*\),.*/\1/p" "$dir/commandstats" | tr -d '\r')
      got=$(grep -c -i "^redis_command $test argc " "$dir/trace.dat" 2>/dev/null)
      lost=$(( ${want:-0} - ${got:-0} ))
      msg="$msg $test: $got records for $want commands, lost $lost;"
      printf 'P%s %s %s lost_%s %s\n' "$p" "$config" "$rep" "$test" "$lost" >>"$RESULTS"
      [ "$lost" = 0 ] || say "RECORDS LOST in $dir"
    done
    line="$line |$msg"
    rm -f "$dir/trace.dat"
  fi
  say "P$p $config #$rep:$line (load $(cut -d' ' -f1-3 /proc/loadavg))"
}

rotate() {  # rep, then the list: the list started at element rep mod length
  local k=$1; shift
  local list=("$@") n=$# i
  for ((i = 0; i < n; i++)); do printf '%s ' "${list[$(((i + k) % n))]}"; done
}

read -r -a CONFIG_LIST <<<"$CONFIGS"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
DATE=$(date -u '+%Y-%m-%d %H:%M UTC')
for rep in $(seq 1 "$REPS"); do
  for config in $(rotate "$rep" "${CONFIG_LIST[@]}"); do
    run_one 16 "$N" "$config" "$rep"
    [ "$N1" -gt 0 ] && run_one 1 "$N1" "$config" "$rep"
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# --- 4. Medians and ratios ----------------------------------------------------
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo
echo "Redis ${VERSION:-?}, $DATE, $(nproc) processors, server on $SERVER_CPUS, client on $CLIENT_CPUS"
echo "monitor: $ROOT ($MON_DESC)${ALT:+; configurations ending in 2: $ALT}"
echo "load average before: $LOAD_BEFORE; after: $LOAD_AFTER; $REPS repetitions, medians"
for p in 16 1; do
  [ "$p" = 1 ] && [ "$N1" -le 0 ] && continue
  if [ "$p" = 16 ]; then n=$N; else n=$N1; fi
  echo
  echo "redis-benchmark -P $p -c $CLIENTS -t set,get -n $n -q"
  echo "(requests/s, and the server's processor time per request in ns: its main thread, all its threads; each with its ratio to plain)"
  printf '%-8s %11s %5s %11s %5s %8s %5s %8s %5s %s\n' config "GET req/s" ratio "SET req/s" ratio \
    "cpu ns" ratio "all ns" ratio lost
  row=()
  for config in "${CONFIG_LIST[@]}"; do
    row=("$config")
    for what in GET SET CPU CPUALL; do
      v=$(awk -v p="P$p" -v c="$config" -v w="$what" '$1 == p && $2 == c && $4 == w {print $5}' "$RESULTS" | median)
      b=$(awk -v p="P$p" -v w="$what" '$1 == p && $2 == "plain" && $4 == w {print $5}' "$RESULTS" | median)
      row+=("$v" "$(awk -v a="$v" -v b="$b" 'BEGIN {if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else print "-"}')")
    done
    lost=
    [ "${config%2}" = B ] && lost=$(awk -v p="P$p" -v c="$config" '$1 == p && $2 == c && $4 ~ /^lost_/ {s += $5} END {print s + 0}' "$RESULTS")
    printf '%-8s %11.0f %5s %11.0f %5s %8s %5s %8s %5s %s\n' "${row[@]}" "$lost"
  done
done
