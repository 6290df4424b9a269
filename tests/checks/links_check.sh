#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# links_check.sh -- every relative link of README.md and docs/*.md leads
# somewhere: the file (or folder) it names exists, and a "#part" names a
# heading of that file, by the anchor that GitHub makes of it (lower case,
# punctuation dropped, blanks as '-').  Links to other sites are not
# followed.  Code blocks and code spans are not read.
#
# links_check.sh SOURCE_DIR
set -u
src=${1:?usage: links_check.sh SOURCE_DIR}
cd "$src" || exit 2
export LC_ALL=C

# The text of a Markdown file without its fenced blocks and code spans.
prose() { awk '/^ *```/ { fence = !fence; next } !fence' "$1" | sed 's/`[^`]*`//g'; }

# The anchors of a Markdown file's headings, one a line.
anchors() {
  awk '/^ *```/ { fence = !fence; next } !fence && /^#+ /' "$1" |
    sed -e 's/^#* *//' -e 's/`//g' | tr 'A-Z' 'a-z' |
    sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

files=(README.md)
for f in docs/*.md; do [ -f "$f" ] && files+=("$f"); done
checked=0
bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "$f: missing"; bad=$((bad + 1)); continue; }
  dir=$(dirname "$f")
  while IFS= read -r link; do
    target=${link#*](}
    target=${target%)}
    target=${target%% *} # a title after the address
    case "$target" in
      http://* | https://* | mailto:* | ftp://*) continue ;;
    esac
    checked=$((checked + 1))
    path=${target%%#*}
    part=
    [[ "$target" == *#* ]] && part=${target#*#}
    if [ -z "$path" ]; then
      file=$f
    else
      file=$dir/$path
    fi
    if [ ! -e "$file" ]; then
      echo "$f: link ($target): no $file"
      bad=$((bad + 1))
      continue
    fi
    if [ -n "$part" ]; then
      if [ ! -f "$file" ] || ! anchors "$file" | grep -qxF -- "$part"; then
        echo "$f: link ($target): no heading #$part in $file"
        bad=$((bad + 1))
      fi
    fi
  done < <(prose "$f" | grep -oE '\]\([^)]+\)')
done
if [ "$checked" -eq 0 ]; then
  echo "no relative links found"
  exit 1
fi
if [ "$bad" -ne 0 ]; then
  echo "$bad of $checked relative links lead nowhere"
  exit 1
fi
echo "$checked relative links, each leading somewhere"
