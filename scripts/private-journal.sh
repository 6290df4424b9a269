#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# private-journal.sh -- runs a command in a private mount namespace with a
# systemd-journald of its own: a tmpfs on /run/systemd and on /run/log, and a
# journald.conf without rate limiting bind-mounted over the system's.  The
# command finds the journal's socket where libsystemd looks for it and reads
# the journal with journalctl as usual; all of it is gone when it ends.
#   scripts/private-journal.sh COMMAND [ARG...]
# Exit status: the command's; 77 (with the reason on standard error) when the
# namespace or journald cannot be had here (not root, no unshare, no journald).
set -euo pipefail

skip() {
  echo "private-journal.sh: $*" >&2
  exit 77
}

if [ "${PRIVATE_JOURNAL_INSIDE:-}" != 1 ]; then
  [ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || skip "a mount namespace needs root"
  command -v unshare >/dev/null 2>&1 || skip "no unshare (util-linux)"
  [ -x /lib/systemd/systemd-journald ] || skip "no /lib/systemd/systemd-journald (scripts/deps.sh installs systemd)"
  [ -f /etc/systemd/journald.conf ] || skip "no /etc/systemd/journald.conf to bind over"
  unshare -m true 2>/dev/null || skip "cannot make a mount namespace here"
  PRIVATE_JOURNAL_INSIDE=1 exec unshare -m --propagation private "$0" "$@"
fi

dir=$(mktemp -d)
cat >"$dir/journald.conf" <<'CONF'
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
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/log
mount -t tmpfs tmpfs /run/log
mount --bind "$dir/journald.conf" /etc/systemd/journald.conf
for d in /etc/systemd/journald.conf.d /usr/lib/systemd/journald.conf.d; do
  [ -d "$d" ] && mount -t tmpfs -o ro tmpfs "$d"
done
/lib/systemd/systemd-journald >"$dir/journald.log" 2>&1 &
journald=$!
stop() {
  kill "$journald" 2>/dev/null || true
  wait "$journald" 2>/dev/null || true
  rm -rf "$dir"
}
trap stop EXIT
for _ in $(seq 500); do
  [ -S /run/systemd/journal/socket ] && break
  kill -0 "$journald" 2>/dev/null || { cat "$dir/journald.log" >&2; skip "systemd-journald did not start"; }
  sleep 0.02
done
[ -S /run/systemd/journal/socket ] || skip "systemd-journald did not open its socket"
status=0
"$@" || status=$?
exit $status
