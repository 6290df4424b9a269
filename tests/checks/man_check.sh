#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# man_check.sh -- the manual pages render without a warning of groff's
# (man --warnings -l), and say everything there is: monitor(7) every command
# of the command table (monitor/command_table.h) and every DBG_ variable that
# the sources read, monitor-console(1) every option that
# `monitor-console --help` names, dbg(3) every call that <monitor/dbg.h>
# declares.  Exit status 77: man is not installed (scripts/deps.sh test).
#
# man_check.sh SOURCE_DIR MAN_DIR MONITOR_CONSOLE
set -u
src=${1:?usage: man_check.sh SOURCE_DIR MAN_DIR MONITOR_CONSOLE}
mandir=${2:?}
console=${3:?}
export LC_ALL=C MANWIDTH=1000 MAN_KEEP_FORMATTING=
unset MANPAGER PAGER
if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1; then
  echo "man or groff is not installed (scripts/deps.sh test installs man-db)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
bad() {
  echo "$*"
  fail=1
}

# The check itself must see a warning where there is one.
printf '.TH X 1\n.SH NAME\nx \\- y\n.XQ undefined\n' >"$scratch/bad.1"
man --warnings -l "$scratch/bad.1" 2>&1 >/dev/null | grep -q . ||
  bad "man --warnings reports nothing for a page with an undefined macro"

# Renders a page: its text into $scratch/PAGE.txt; any warning fails.
render() {
  local page=$1 out=$scratch/$1.txt
  if [ ! -f "$mandir/$page" ]; then
    bad "$page: not built in $mandir"
    : >"$out"
    return
  fi
  man --warnings -l "$mandir/$page" >"$out" 2>"$scratch/$page.err"
  [ -s "$scratch/$page.err" ] && bad "$page: groff warns:"$'\n'"$(cat "$scratch/$page.err")"
  [ -s "$out" ] || bad "$page: renders to nothing"
}
# True when the rendered page holds the word.
has() { grep -qE -- "(^|[^A-Za-z0-9_-])$(sed 's/[][\.*^$?+(){}|]/\\&/g' <<<"$2")([^A-Za-z0-9_]|$)" "$scratch/$1.txt"; }

render monitor.7
render monitor-console.1
render dbg.3

# Every command of the table.
commands=$(sed -n 's/^ *ROW("\([^"]*\)".*/\1/p' "$src/monitor/command_table.h")
[ -n "$commands" ] || bad "no commands found in monitor/command_table.h"
for c in $commands; do
  has monitor.7 "$c" || bad "monitor.7: no command $c"
done

# Every DBG_ variable that the monitor or its client reads.
vars=$(grep -ohE '"DBG_[A-Z0-9_]+"' "$src"/monitor/*.cpp "$src"/monitor/*.h "$src"/tools/*.cpp |
  tr -d '"' | sort -u)
[ -n "$vars" ] || bad "no DBG_ variables found in the sources"
for v in $vars; do
  has monitor.7 "$v" || bad "monitor.7: no variable $v"
done

# Every option of monitor-console --help.
help=$("$console" --help) || bad "monitor-console --help failed"
options=$(grep -oE '(^|[ ,[|])(--[a-z][a-z0-9-]*|-[a-zA-Z])\b' <<<"$help" | sed 's/^[ ,[|]//' | sort -u)
[ -n "$options" ] || bad "no options found in monitor-console --help"
for o in $options; do
  has monitor-console.1 "$o" || bad "monitor-console.1: no option $o"
done

# Every call of <monitor/dbg.h>.
calls=$(sed -n 's/^\(void\|int\|unsigned\|long\|const char \*\|char \*\) *\**\([a-z_][a-z0-9_]*\)(.*/\2/p' \
  "$src/monitor/include/monitor/dbg.h" | sort -u)
[ -n "$calls" ] || bad "no calls found in dbg.h"
for f in $calls; do
  has dbg.3 "$f" || bad "dbg.3: no call $f"
done

[ $fail -eq 0 ] && echo "the pages render cleanly: $(wc -w <<<"$commands") commands," \
  "$(wc -w <<<"$vars") variables, $(wc -w <<<"$options") options, $(wc -w <<<"$calls") calls"
exit $fail
