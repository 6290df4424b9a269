#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# lttng_run.sh -- runs a benchmark under a session daemon of LTTng of its
# own: started as the user with its home in a scratch folder (LTTNG_HOME),
# one user-space session whose channel discards when full, the benchmark's
# tracepoint enabled; afterwards the events written and lost.  Without
# lttng-sessiond the benchmark runs alone.
#   bench/lttng_run.sh BENCHMARK [ARGS...]
set -uo pipefail
if ! command -v lttng-sessiond >/dev/null 2>&1 || ! command -v lttng >/dev/null 2>&1; then
  exec "$@"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/monitor-lttng-XXXXXX")
export LTTNG_HOME=$home
export LTTNG_PEER_CALLS=$home/calls
# As root the daemon's run directory is the system's: one already running
# there is used as it is, and left running.
rundir=$home/.lttng
[ "$(id -u)" -eq 0 ] && rundir=/var/run/lttng
ours=0
if ! { [ -f "$rundir/lttng-sessiond.pid" ] && kill -0 "$(cat "$rundir/lttng-sessiond.pid")" 2>/dev/null; }; then
  lttng-sessiond --daemonize --no-kernel >"$home/sessiond.log" 2>&1 && ours=1
fi
ok=1
lttng create "bench-$$" --output="$home/trace" >/dev/null &&
  lttng enable-channel -u --discard --subbuf-size=1M --num-subbuf=8 chan >/dev/null &&
  lttng enable-event -u -c chan 'monitor_bench:record' >/dev/null &&
  lttng start >/dev/null || ok=0
[ $ok = 1 ] || echo "lttng_run: no session; the LTTng rows record nothing" >&2
"$@"
status=$?
if [ $ok = 1 ]; then
  lttng stop >/dev/null 2>&1
  lost=$(lttng list "bench-$$" -c chan 2>/dev/null | sed -n 's/.*Discarded events: *\([0-9]*\).*/\1/p' | head -1)
  calls=$(cat "$LTTNG_PEER_CALLS" 2>/dev/null || echo 0)
  echo "LTTng-UST: ${calls} events, ${lost:-?} discarded, $(( calls - ${lost:-0} )) written"
  lttng destroy "bench-$$" >/dev/null 2>&1
fi
[ $ours = 1 ] && [ -f "$rundir/lttng-sessiond.pid" ] && kill "$(cat "$rundir/lttng-sessiond.pid")" 2>/dev/null
rm -rf "$home"
exit $status
