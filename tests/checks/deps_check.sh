#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deps_check.sh -- what scripts/deps.sh installs for each make target, as on
# a fresh machine (--list: every package of the target, installed or not):
# `make run` a compiler, make, CMake and libedit and nothing the tests need;
# `make test` everything the tests use; bench and fleet their own.  Then
# that every name is a package apt knows (where apt has its lists), that a
# package installed here is never one that --dry-run would install (the
# script's checks for each package are right), and that each make target
# calls deps.sh with its own name.
#
# deps_check.sh SOURCE_DIR
set -u
src=${1:?usage: deps_check.sh SOURCE_DIR}
deps=$src/scripts/deps.sh
fail=0
bad() {
  echo "$*"
  fail=1
}

list() { bash "$deps" --list "$1" | sort; }
# The packages of a target, required and optional, one a line, sorted.
names() { bash "$deps" --list "$1" | cut -d' ' -f2 | sort; }

# The whole set for `make run`.
want_run=$'optional libedit-dev\noptional pkg-config\nrequired cmake\nrequired g++\nrequired make'
[ "$(list run)" = "$want_run" ] || bad "deps.sh --list run:"$'\n'"$(list run)"$'\n'"expected:"$'\n'"$want_run"

# What each target must have, and what it must not.
check() {
  local target=$1 must=$2 mustnot=$3 got p
  got=$(names "$target")
  for p in $must; do
    grep -qxF "$p" <<<"$got" || bad "deps.sh $target: $p missing"
  done
  for p in $mustnot; do
    grep -qxF "$p" <<<"$got" && bad "deps.sh $target: $p is not its own"
  done
}
tests_only="libgtest-dev systemd bpftrace clang man-db dpkg"
check run "g++ make cmake libedit-dev" "$tests_only libdw-dev libsystemd-dev systemtap-sdt-dev"
check build "g++ make cmake pkg-config libgtest-dev libedit-dev libdw-dev libsystemd-dev systemtap-sdt-dev" \
  "bpftrace clang man-db libbenchmark-dev"
check test "$(names build | tr '\n' ' ') $tests_only" "libbenchmark-dev libspdlog-dev valgrind systemd-journal-remote"
check bench "g++ make cmake libbenchmark-dev libspdlog-dev valgrind" "libgtest-dev bpftrace clang man-db"
check fleet "$(names build | tr '\n' ' ') systemd systemd-journal-remote iproute2 util-linux" "bpftrace libbenchmark-dev"
check fuzz "clang" "libgtest-dev"

all=$(for t in run build test bench fleet fuzz; do names $t; done | sort -u)

# Every name is a package of the distribution.
if command -v apt-cache >/dev/null 2>&1 && apt-cache show g++ >/dev/null 2>&1; then
  known=$(apt-cache show --no-all-versions $all 2>/dev/null | sed -n 's/^Package: //p' | sort -u)
  for p in $all; do
    grep -qxF "$p" <<<"$known" || bad "$p: no such package (apt-cache show)"
  done
else
  echo "apt-cache has no package lists here: the names are not checked"
fi

# A package that is installed here is never one to install.
if command -v dpkg-query >/dev/null 2>&1; then
  for t in run build test bench fleet fuzz; do
    would=$(bash "$deps" --dry-run "$t") || bad "deps.sh --dry-run $t failed"
    for p in $would; do
      status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
      [ "$status" = "install ok installed" ] &&
        bad "deps.sh --dry-run $t would install $p, which is installed"
    done
  done
fi

# Each make target asks for its own set.
for pair in run:run test:test build:build minimal:test sanitize:test tsan:test bench:bench \
  steer:bench fleet:fleet; do
  goal=${pair%%:*}
  t=${pair#*:}
  make -n -C "$src" "$goal" 2>/dev/null | grep -q "scripts/deps.sh $t\$" ||
    bad "make $goal does not run scripts/deps.sh $t"
done
bash "$deps" --bogus >/dev/null 2>&1
[ $? -eq 2 ] || bad "deps.sh --bogus does not exit 2"

[ $fail -eq 0 ] && echo "every target installs its own packages"
exit $fail
