#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fleet.sh -- `make fleet`: N machines (8 by default) simulated on this one,
# each a network namespace on a bridge with a host name of its own (a UTS
# namespace), its own systemd-journald (a mount namespace) and
# systemd-journal-upload sending its journal to a collector namespace that
# runs systemd-journal-remote.  In each machine 4 monitored processes
# (tests/hosts/fleet_host.cpp, DBG_CONSOLE=unix) are steered as an operator's ssh
# would do it, with `monitor-console -c 'TRCMD J;LEVEL 3' --all` run inside
# that machine; each then writes 1,000 records.  The collector's journal must
# hold all N x 4 x 1,000 records, each with its fields and its machine's
# _HOSTNAME (tests/hosts/fleet_check.cpp); any record missing fails the run.
#
#   scripts/fleet.sh BUILD_DIR [N]
#
# Where it cannot run (not root, no namespaces, the systemd tools missing)
# it says why and exits 0: "fleet: skipped: ...".  The network is the
# namespaces' own: the bridge lives in a namespace of its own too, so no
# packet reaches the host's interfaces.
set -euo pipefail

PROCESSES=4
RECORDS=${FLEET_RECORDS:-1000}
SUBNET=10.250.0
PORT=19532
JOURNALD=/lib/systemd/systemd-journald
REMOTE=/lib/systemd/systemd-journal-remote
UPLOAD=/lib/systemd/systemd-journal-upload

# ===== One machine, run inside its namespaces =====
# fleet.sh --machine FLEET_DIR BUILD_DIR I
if [ "${1:-}" = "--machine" ]; then
  fleet=$2 build=$3 i=$4
  dir=$fleet/m$i
  fail() {
    echo "$*" >"$dir/failed"
    exit 1
  }
  mount --make-rprivate /
  hostname "fleet-m$i"
  mount -t tmpfs tmpfs /run/systemd
  mkdir -p /run/log
  mount -t tmpfs tmpfs /run/log
  mount --bind "$fleet/journald.conf" /etc/systemd/journald.conf
  for d in /etc/systemd/journald.conf.d /usr/lib/systemd/journald.conf.d; do
    [ -d "$d" ] && mount -t tmpfs -o ro tmpfs "$d"
  done
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$dir/machine-id"
  echo >>"$dir/machine-id"
  mount --bind "$dir/machine-id" /etc/machine-id
  "$JOURNALD" >"$dir/journald.log" 2>&1 &
  journald=$!
  for _ in $(seq 500); do
    [ -S /run/systemd/journal/socket ] && break
    sleep 0.02
  done
  [ -S /run/systemd/journal/socket ] || fail "journald did not start: $(cat "$dir/journald.log")"
  # The upload, set up once per machine, follows the machine's journal.
  "$UPLOAD" --url="http://$SUBNET.1:$PORT" --save-state="$dir/upload.state" \
    >"$dir/upload.log" 2>&1 &
  upload=$!
  export XDG_RUNTIME_DIR=$dir/run
  mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
  hosts=()
  for k in $(seq "$PROCESSES"); do
    DBG_CONSOLE=unix FLEET_HOST_RECORDS=$RECORDS "$build/tests/fleet_host" \
      >"$dir/host$k.out" 2>&1 </dev/null &
    hosts+=($!)
  done
  for _ in $(seq 500); do
    [ "$(find "$XDG_RUNTIME_DIR/monitor" -name '*.sock' 2>/dev/null | wc -l)" -ge "$PROCESSES" ] && break
    sleep 0.02
  done
  # The operator's one command for every monitored process of this machine.
  t0=$(date +%s%N)
  if ! "$build/tools/monitor-console" -c 'TRCMD J;LEVEL 3' --all >"$dir/console.out" 2>&1; then
    fail "monitor-console -c ... --all failed: $(cat "$dir/console.out")"
  fi
  echo $((($(date +%s%N) - t0) / 1000000)) >"$dir/steer.ms"
  kill -USR1 "${hosts[@]}"
  for h in "${hosts[@]}"; do wait "$h" || fail "fleet_host $h ended with $?"; done
  journalctl --sync
  touch "$dir/ready"
  while [ ! -e "$fleet/stop" ]; do sleep 0.2; done
  kill "$upload" "$journald" 2>/dev/null || true
  wait
  exit 0
fi

# ===== The fleet =====

build=${1:?usage: scripts/fleet.sh BUILD_DIR [N]}
build=$(cd "$build" && pwd)
N=${2:-8}
src=$(cd "$(dirname "$0")/.." && pwd)
self=$src/scripts/fleet.sh

skip() {
  echo "fleet: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "namespaces and mounts need root"
for tool in ip unshare nsenter journalctl; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool (scripts/deps.sh --fleet installs it)"
done
for tool in "$JOURNALD" "$REMOTE" "$UPLOAD"; do
  [ -x "$tool" ] || skip "no $tool (scripts/deps.sh --fleet installs it)"
done
[ -f /etc/systemd/journald.conf ] || skip "no /etc/systemd/journald.conf to bind over"
for f in tests/fleet_host tests/fleet_check tools/monitor-console; do
  [ -x "$build/$f" ] || { echo "fleet: $build/$f is not built" >&2; exit 1; }
done

tag=fl$$
lan=$tag-lan
probe=$tag-probe
ip netns add "$probe" 2>/dev/null || skip "cannot make a network namespace here"
ip netns del "$probe"
unshare --uts --mount true 2>/dev/null || skip "cannot make UTS and mount namespaces here"

fleet=$(mktemp -d "${TMPDIR:-/tmp}/monitor-fleet.XXXXXX")
namespaces=()
machines=()
collector=
cleanup() {
  touch "$fleet/stop"  # each machine stops its journald and upload, and ends
  for _ in $(seq 100); do
    alive=0
    for p in "${machines[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  if [ -n "$collector" ]; then
    kill "$collector" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$collector" 2>/dev/null || break; sleep 0.1; done
  fi
  for ns in "${namespaces[@]}"; do
    # Whatever still runs in a namespace ends with it.
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ "${keep:-0}" = 1 ]; then
    echo "fleet: logs kept in $fleet" >&2
  else
    rm -rf "$fleet"
  fi
}
trap cleanup EXIT

cat >"$fleet/journald.conf" <<'CONF'
[Journal]
Storage=volatile
RateLimitIntervalSec=0
RateLimitBurst=0
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
RuntimeMaxUse=256M
CONF

# The bridge, in a namespace of its own.
ip netns add "$lan"
namespaces+=("$lan")
ip -n "$lan" link set lo up
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up

# A namespace on the bridge at SUBNET.ADDR.
join() {
  local ns=$1 addr=$2 port=$3
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$lan" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$lan" link set "$port" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$SUBNET.$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}

start=$(date +%s%N)
# The collector.
join "$tag-c" 1 vc
mkdir -p "$fleet/collector"
nsenter --net="/run/netns/$tag-c" "$REMOTE" --listen-http="$SUBNET.1:$PORT" \
  --output="$fleet/collector/fleet.journal" --split-mode=none >"$fleet/collector/remote.log" 2>&1 &
collector=$!
for _ in $(seq 250); do
  ip netns exec "$tag-c" bash -c "exec 3<>/dev/tcp/$SUBNET.1/$PORT" 2>/dev/null && break
  sleep 0.02
done

# The machines.
for i in $(seq "$N"); do
  join "$tag-m$i" $((10 + i)) "vm$i"
  mkdir -p "$fleet/m$i"
  # nsenter rather than ip netns exec, which mounts a /sys of its own without
  # the cgroup file system that journald needs.
  nsenter --net="/run/netns/$tag-m$i" unshare --uts --mount --propagation private \
    bash "$self" --machine "$fleet" "$build" "$i" >"$fleet/m$i/machine.log" 2>&1 &
  machines+=($!)
done

# Every machine steered and its records written, within 120 s.
for _ in $(seq 1200); do
  done_count=0
  for i in $(seq "$N"); do
    if [ -e "$fleet/m$i/failed" ]; then
      keep=1
      echo "fleet: machine fleet-m$i: $(cat "$fleet/m$i/failed")" >&2
      exit 1
    fi
    [ -e "$fleet/m$i/ready" ] && done_count=$((done_count + 1))
  done
  [ $done_count = "$N" ] && break
  sleep 0.1
done
if [ $done_count != "$N" ]; then
  keep=1
  echo "fleet: only $done_count of $N machines were steered and wrote their records" >&2
  exit 1
fi
steered=$(date +%s%N)
sed "s/^/fleet-m1: /" "$fleet/m1/console.out"
steer=$(cat "$fleet"/m*/steer.ms | sort -n | tr '\n' ' ')
echo "fleet: $((N * PROCESSES)) processes steered, monitor-console -c ... --all took (ms, each machine): $steer"

# Seconds from one `date +%s%N` to another.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

# The collector's journal, until it holds every record (within 120 s).
check() {
  journalctl --file="$fleet/collector/*.journal" -o json --no-pager MONITOR_LABEL=fleet 2>/dev/null |
    "$build/tests/fleet_check" "$N" "$PROCESSES" "$RECORDS" fleet-m "$src/tests/hosts/fleet_host.cpp" "$@"
}
for _ in $(seq 600); do
  check --quiet && break
  sleep 0.2
done
collected=$(date +%s%N)
if check; then
  printf 'fleet: %d machines x %d processes x %d records all at the collector; steered and written in %.1f s, collected %.1f s later\n' \
    "$N" "$PROCESSES" "$RECORDS" "$(seconds "$start" "$steered")" "$(seconds "$steered" "$collected")"
else
  keep=1
  echo "fleet: records missing at the collector" >&2
  exit 1
fi
