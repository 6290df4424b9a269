#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# spdx_check.sh -- every source file of the tree names its licence: the line
# "SPDX-License-Identifier: MIT" within its first five lines.  Sources are the
# C and C++ files, headers, scripts (by name, or by a "#!" line), CMake files,
# Makefiles, linker maps, pkg-config templates, man pages and completion
# scripts.  Data (test transcripts, fuzz corpora and dictionaries, Markdown)
# is exempt.  Files are those git knows of, tracked or new and not ignored, or
# where the tree is no git checkout, every file outside the build folders.
#
# spdx_check.sh SOURCE_DIR
set -u
src=${1:?usage: spdx_check.sh SOURCE_DIR}
cd "$src" || exit 2

if git rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
   [ "$(git rev-parse --show-toplevel)" = "$(pwd -P)" ]; then
  list() { git ls-files -z --cached --others --exclude-standard; }
else
  list() {
    find . \( -name .git -o -name 'build*' -o -name _deps \) -prune -o -type f -print0 |
      sed -z 's|^\./||'
  }
fi

is_source() {
  local f=$1
  case "$f" in
    fuzz/corpus/*) return 1 ;;
    *.c | *.cc | *.cpp | *.cxx | *.h | *.hpp | *.inc) return 0 ;;
    *.sh | *.bash | *.py) return 0 ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in) return 0 ;;
    Makefile | */Makefile | *.mk | *.map) return 0 ;;
    *.[1-9] | *.[1-9].in) return 0 ;;
  esac
  # A script by its first line, whatever its name.
  [ -f "$f" ] && [ "$(head -c 2 "$f" 2>/dev/null)" = "#!" ]
}

checked=0
missing=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue # deleted from the work tree but still in the index
  is_source "$f" || continue
  checked=$((checked + 1))
  if ! head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "$f: no \"SPDX-License-Identifier: MIT\" in its first five lines"
    missing=$((missing + 1))
  fi
done < <(list)

if [ "$checked" -eq 0 ]; then
  echo "no source files found under $src"
  exit 1
fi
if [ "$missing" -ne 0 ]; then
  echo "$missing of $checked source files lack their SPDX line"
  exit 1
fi
echo "$checked source files, each with its SPDX line"
