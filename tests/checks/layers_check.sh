#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# layers_check.sh -- the monitor's layer order, kept by its includes.  Every
# file under monitor/ belongs to one layer (the table below; a header to its
# source's), and includes only files of its own layer or of layers before
# it.  Lists each file's includes by layer, and fails on an include that
# runs up the order, and on a file the table does not place.  The one cycle
# the monitor has by nature (the checkpoint runs the command loop, whose
# commands change what checkpoints decide on) runs through calls that the
# top layer makes, never through an include.
#
# layers_check.sh SOURCE_DIR [-v]
set -u
src=${1:?usage: layers_check.sh SOURCE_DIR [-v]}
verbose=${2:-}
cd "$src/monitor" || exit 2

# The layers, in order; docs/internals.md describes each.
layers=(
  "ground: monitor.h include/monitor/dbg.h include/monitor/dbg_sites.h"
  "support: saferead sighandler fileio format jsonstr loader modules unwinder dwarf"
  "settings: settings"
  "sites-threads-records: sites threads hwwatch watch jsonrec tracefile records ring journal stamp"
  "console: console console_term console_socket console_break socket_place lineedit cmdwords command_table.h"
  "commands: commands dialog dump stack backtrace threadstacks statfile reports"
  "checkpoint-start: checkpoint state fault fork"
)

declare -A layer_of
declare -a layer_name
for i in "${!layers[@]}"; do
  entry=${layers[$i]}
  layer_name[$i]=${entry%%:*}
  for f in ${entry#*:}; do
    case "$f" in
      *.h) layer_of[$f]=$i ;;
      *) layer_of[$f.cpp]=$i; layer_of[$f.h]=$i ;;
    esac
  done
done

bad=0
while IFS= read -r f; do
  f=${f#./}
  if [ -z "${layer_of[$f]+x}" ]; then
    echo "$f: in no layer (add it to tests/checks/layers_check.sh)"
    bad=$((bad + 1))
    continue
  fi
  mine=${layer_of[$f]}
  line="$f [${layer_name[$mine]}]:"
  dir=$(dirname "$f")
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    case "$inc" in
      \<monitor/*) key="include/${inc#<}" ;;
      \<*) continue ;;  # a system header
      *) key=$inc; [ "$dir" = . ] || key="$dir/$inc" ;;
    esac
    if [ -z "${layer_of[$key]+x}" ]; then
      echo "$f: includes $inc, which is in no layer"
      bad=$((bad + 1))
      continue
    fi
    theirs=${layer_of[$key]}
    line="$line $key(${layer_name[$theirs]})"
    if [ "$theirs" -gt "$mine" ]; then
      echo "$f [${layer_name[$mine]}] includes $key [${layer_name[$theirs]}]: up the layer order"
      bad=$((bad + 1))
    fi
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' \
                  -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\(<[^>]*\)>.*/\1/p' "$f")
  [ -n "$verbose" ] && echo "$line"
done < <(find . -name '*.cpp' -o -name '*.h' | sort)

if [ "$bad" -gt 0 ]; then
  echo "layer order broken: $bad"
  exit 1
fi
echo "every include keeps the layer order"
