#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# examples_check.sh -- the examples of examples/, built against the installed
# package in PREFIX (with its monitor-console), each run as its comment says:
# hello's whole transcript; the service found by --list and steered with -c
# through its socket; the crash report of crash; watch mode H stopping the
# writing thread of watch (where perf_event_open is allowed: otherwise that
# part says why and is left out); and the find_package project.
#
# examples_check.sh PREFIX SOURCE_DIR WORK_DIR
set -u
prefix=${1:?usage: examples_check.sh PREFIX SOURCE_DIR WORK_DIR}
src=${2:?}
work=${3:?}
console=$prefix/bin/monitor-console
fail=0
bad() {
  echo "$*"
  fail=1
}
rm -rf "$work"
mkdir -p "$work/run"
export XDG_RUNTIME_DIR=$work/run
unset DBG_CONSOLE DBG_COMMANDS DBG_FAULT DBG_BREAK

build() { # SOURCE BUILD
  cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" >"$2.log" 2>&1 &&
    cmake --build "$2" -j 2 >>"$2.log" 2>&1 || {
    cat "$2.log"
    bad "building $1 failed"
    return 1
  }
}
build "$src/examples" "$work/examples" || exit 1
bin=$work/examples

# hello: the README's transcript.
got=$(printf 'LEVEL 1\nSTOP 1 sum\nGO\nQUIT\n' | "$bin/hello"; echo "status $?")
want=$'\nDBG>> \nDBG>> \nSTOPS AT:\n 1 sum\nDBG>> \nsum i=1 sum=1\n\nSTOPPED AT sum\nDBG>> \nsum = 6\nstatus 0'
[ "$got" = "$want" ] || bad "hello wrote:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"

# service: found by --list, steered with -c, then it ends by itself.
DBG_CONSOLE=unix "$bin/service" 300 >"$work/service.out" 2>&1 &
pid=$!
for _ in $(seq 200); do [ -S "$XDG_RUNTIME_DIR/monitor/$pid.sock" ] && break; sleep 0.05; done
# Run as root, --list names each process's user too, and lists every user's
# processes (other tests' among them): only this one's line counts.
user=""
[ "$(id -u)" = 0 ] && user="$(id -un) "
listed=$("$console" --list | grep "^$pid " || true)
[ "$listed" = "$pid ${user}service running" ] || bad "--list gave: $listed"
answer=$("$console" -c "LEVEL 2;TRCMD F $work/requests.log" "$pid" 2>&1)
[ $? -eq 0 ] || bad "monitor-console -c failed: $answer"
grep -q "^$pid: STOPPED AT request$" <<<"$answer" || bad "monitor-console -c answered: $answer"
wait "$pid" || bad "service exited with $?: $(cat "$work/service.out")"
grep -q '^request n=[0-9]* answer=[0-9]*$' "$work/requests.log" 2>/dev/null ||
  bad "the service's trace file holds no requests"
grep -q '^served 300 requests$' "$work/service.out" || bad "service wrote: $(cat "$work/service.out")"

# crash: the report, then death by SIGSEGV.
out=$(printf 'LEVEL 1\nGO\n' | DBG_FAULT=report "$bin/crash" 2>&1)
status=$?
[ $status -eq 139 ] || bad "crash exited with $status, not by SIGSEGV"
grep -q '^FAULT: SIGSEGV at 0000000000000000 in thread [0-9]*$' <<<"$out" || bad "crash wrote: $out"
grep -q '^lookup looking up the name of 0000000000000000$' <<<"$out" || bad "no last record: $out"
grep -qE '^#0 [0-9A-F]+ in name_of at .*crash\.c:[0-9]+$' <<<"$out" || bad "no frame of name_of: $out"

# watch: the writer stopped at its line, where mode H can be had.
coproc WATCH { "$bin/watch" 2>&1; }
watch_pid=$WATCH_PID
read -r -u "${WATCH[0]}" first
addr=${first##* = }
printf 'WATCH 1 %s\nWATMD H\nGO\nBT\nGO\n' "$addr" >&"${WATCH[1]}"
exec {WATCH[1]}>&-
out=$(cat <&"${WATCH[0]}")
wait "$watch_pid"
if grep -q 'Hardware watch unavailable' <<<"$out"; then
  echo "watch: skipped: $(grep -o 'Hardware watch unavailable.*' <<<"$out" | head -1)"
else
  grep -qE '^WATCH:  [0-9A-F]+ old = 64, new = 32$' <<<"$out" || bad "watch wrote: $out"
  grep -qE '^#0 [0-9A-F]+ in set_code at .*watch\.c:[0-9]+$' <<<"$out" || bad "no writer's frame: $out"
  grep -q '^STOPPED AT WATCH$' <<<"$out" || bad "watch did not stop: $out"
  grep -q '^balance = 50$' <<<"$out" || bad "watch ended with: $out"
fi

# The project of its own that uses find_package.
if build "$src/examples/cmake-project" "$work/cmake-project"; then
  got=$(printf 'LEVEL 0\nGO\n' | "$work/cmake-project/shortest")
  want=$'\nDBG>> \nDBG>> \nresult sum=14\n\nsum = 14'
  [ "$got" = "$want" ] || bad "shortest wrote:"$'\n'"$got"
fi

[ $fail -eq 0 ] && echo "every example built against $prefix and ran"
exit $fail
