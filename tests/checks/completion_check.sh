#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# completion_check.sh -- monitor-console's bash completion, driven as bash
# drives it (COMP_WORDS, COMP_CWORD, the function that `complete -p` names):
# every option of --help, the process ids of --list (two real monitored
# hosts, in a private XDG_RUNTIME_DIR), and the command words of the
# command table after -c, in every form of -c's value.
#
# completion_check.sh COMPLETION MONITOR_CONSOLE CONSOLE_HOST COMMAND_TABLE
set -u
completion=${1:?usage: completion_check.sh COMPLETION MONITOR_CONSOLE CONSOLE_HOST COMMAND_TABLE}
console=${2:?}
host=${3:?}
table=${4:?}
scratch=$(mktemp -d)
export XDG_RUNTIME_DIR=$scratch
pids=()
cleanup() {
  touch "$scratch/stop"
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail=0
bad() {
  echo "$*"
  fail=1
}

# The choices for a command line whose last word is being completed (an empty
# last word: a blank after the line), sorted, one a line.
complete_line() {
  bash --norc --noprofile -c '
    source "$1" || exit 3
    compspec=$(complete -p monitor-console) || exit 4
    fn=$(sed -n "s/.*-F \([^ ]*\) .*/\1/p" <<<"$compspec")
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$fn" monitor-console "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$completion" "$@" | sed '/^$/d' | sort
}
expect() {
  local want=$1 got
  shift
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || bad "completing [$*]:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
}

# Options: each one --help names, for "-" and for "--".
help_options=$("$console" --help | grep -oE '(^|[ ,[|])(--[a-z][a-z0-9-]*|-[a-zA-Z])\b' |
  sed 's/^[ ,[|]//' | sort -u)
[ -n "$help_options" ] || bad "monitor-console --help names no options"
expect "$help_options" "$console" -
expect "$(grep -- '^--' <<<"$help_options")" "$console" --
expect "--list" "$console" --li
expect "--wait" "$console" -c STAT --wa

# Process ids: two monitored hosts, as --list gives them.
for i in 1 2; do
  DBG_CONSOLE=unix "$host" wait "$scratch/stop" >/dev/null 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do
  for _ in $(seq 300); do [ -S "$scratch/monitor/$p.sock" ] && break; sleep 0.05; done
done
listed=$("$console" --list | cut -d' ' -f1 | sort)
[ "$listed" = "$(printf '%s\n' "${pids[@]}" | sort)" ] || bad "--list gave:"$'\n'"$listed"
expect "$listed" "$console" ""
expect "$listed" "$console" -c STAT ""
expect "${pids[0]}" "$console" "${pids[0]}"

# Command words after -c: every command of the table, as the table has it.
words=$(sed -n 's/^ *ROW("\([A-Z][A-Z]*\)".*/\1/p' "$table" | sort)
[ -n "$words" ] || bad "no command words in $table"
expect "$words" "$console" -c ""
expect "$(grep '^ST' <<<"$words")" "$console" -c ST
expect "$(grep '^ST' <<<"$words")" "$console" -c st
expect "$(grep '^TR' <<<"$words" | sed 's/^/LEVEL 3;/')" "$console" -c "LEVEL 3;TR"
expect "$(grep '^TR' <<<"$words" | sed "s/^/'LEVEL 3; /")" "$console" -c "'LEVEL 3; TR"
expect "$(grep '^GR' <<<"$words" | sed 's/^/-c/')" "$console" -cGR
expect "$(grep '^LO' <<<"$words" | sed 's/^/--commands=/')" "$console" --commands=LO
expect "$(grep '^LO' <<<"$words")" "$console" --commands = LO # '=' as a word break
expect "" "$console" -c "TRACE 2 "
expect "" "$console" --wait ""

[ $fail -eq 0 ] && echo "completion: $(wc -l <<<"$help_options") options, 2 process ids," \
  "$(wc -l <<<"$words") command words"
exit $fail
