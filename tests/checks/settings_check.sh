#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# settings_check.sh -- every setting is written by settings.cpp alone.
# Elsewhere a setting is read through its name (a constant reference,
# settings.h) and changed through a setter, which publishes; the compiler
# refuses a plain write.  This finds what it would let through, in every C
# and C++ file under the folders given: a mention of the settings' own struct
# (settings_owner), a const_cast of a setting, and an assignment, increment,
# copy or format into a setting's name (a name declared anew as something
# writable, or a copy of it).  The counters (the skip counts, the every-n
# count) and the remembered watched values belong to the checkpoint and are
# not settings.  Comments may say what they like.
#
# settings_check.sh ROOT DIR...   (folders relative to ROOT)
set -u
root=${1:?usage: settings_check.sh ROOT DIR...}
shift
cd "$root" || exit 2

names='dbg_stop|dbg_trc|dbg_level|dbg_gran|dbg_mon_mode|dbg_stk_mode|dbg_trc_mode|record_stamp|dbg_pt[123]|watch_addr\([^)]*\)'
name="($names)(\[[^]]*\])*"
lead='(^|[^A-Za-z0-9_.>])'
patterns=(
  "$lead$name[[:space:]]*([-+*/%&|^]|<<|>>)?=([^=]|$)"
  "$lead$name[[:space:]]*(\+\+|--)"
  "(\+\+|--)[[:space:]]*$name"
  "(strcpy|strncpy|strcat|memcpy|memmove|memset|snprintf|sprintf|vsnprintf)[[:space:]]*\([[:space:]]*&?[[:space:]]*$name[[:space:]]*[,)]"
  "scanf[[:space:]]*\(.*&[[:space:]]*$name"
  "settings_owner"
  "const_cast[^;]*($names)"
)

found=0
while IFS= read -r -d '' f; do
  case "$f" in
    monitor/settings.cpp | monitor/settings.h) continue ;;
    tests/checks/settings_check/*) continue ;;  # the check's own cases, below
  esac
  # The code of each line, its comments left out, numbered.
  code=$(sed -e 's|//.*$||' -e 's|^[[:space:]]*/\?\*.*$||' "$f" | grep -nE "$(IFS='|'; echo "${patterns[*]}")")
  if [ -n "$code" ]; then
    while IFS= read -r line; do
      echo "$f:$line"
      found=$((found + 1))
    done <<<"$code"
  fi
done < <(find "$@" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$found" -gt 0 ]; then
  echo "settings written outside settings.cpp: $found"
  exit 1
fi
echo "no setting written outside settings.cpp"
