#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deps.sh -- installs what building and testing the monitor needs, if missing:
# a C and C++ compiler, CMake, make, GoogleTest, libdw (for BT's names and
# lines), libedit (line editing at the prompt), libsystemd's headers (trace
# mode J), systemd's journald and journalctl (the journal tests),
# <sys/sdt.h> (every site a USDT probe), bpftrace (the test that counts
# them) and clang (the header's warning tests); the monitor builds without
# the last seven (Debian packages).
# --bench adds Google Benchmark, spdlog and valgrind (the interpreter row); --fuzz adds clang with the
# libFuzzer and sanitizer runtimes, checked by linking a tiny fuzzer;
# --fleet adds what `make fleet` runs: systemd-journal-remote (the upload
# and the collector), iproute2 and util-linux (namespaces).
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# Optional: installed when they can be; the build goes on without them.
want=()
[ -f /usr/include/elfutils/libdwfl.h ] || want+=(libdw-dev)
[ -f /usr/include/histedit.h ] || want+=(libedit-dev)
[ -f /usr/include/systemd/sd-journal.h ] || want+=(libsystemd-dev)
[ -x /lib/systemd/systemd-journald ] && command -v journalctl >/dev/null 2>&1 || want+=(systemd)
[ -f /usr/include/sys/sdt.h ] || [ -f /usr/include/x86_64-linux-gnu/sys/sdt.h ] ||
  [ -f /usr/include/aarch64-linux-gnu/sys/sdt.h ] || want+=(systemtap-sdt-dev)
command -v bpftrace >/dev/null 2>&1 || want+=(bpftrace)
command -v clang >/dev/null 2>&1 || want+=(clang)
if [ "${1:-}" = "--fleet" ]; then
  [ -x /lib/systemd/systemd-journal-remote ] && [ -x /lib/systemd/systemd-journal-upload ] ||
    want+=(systemd-journal-remote)
  command -v ip >/dev/null 2>&1 || want+=(iproute2)
  command -v unshare >/dev/null 2>&1 && command -v nsenter >/dev/null 2>&1 || want+=(util-linux)
fi
if [ "${1:-}" = "--bench" ]; then
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/spdlog/spdlog.h ] || need+=(libspdlog-dev)
  command -v valgrind >/dev/null 2>&1 || want+=(valgrind)
fi

# True when clang++ builds and runs a fuzzer with ASan and UBSan: clang
# without its runtime libraries compiles but does not link one.
fuzzer_links() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir ok=1
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$dir/f.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/f.cpp" -o "$dir/f" >/dev/null 2>&1 &&
    "$dir/f" -runs=1 >/dev/null 2>&1 && ok=0
  rm -rf "$dir"
  return $ok
}

fuzz=no
if [ "${1:-}" = "--fuzz" ] && ! fuzzer_links; then
  fuzz=yes
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
fi

[ ${#need[@]} -eq 0 ] && [ ${#want[@]} -eq 0 ] && [ $fuzz = no ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get update -qq && [ ${#need[@]} -eq 0 ] && [ $fuzz = no ]; then
  echo "deps.sh: cannot update the package lists; building without ${want[*]}" >&2
  exit 0
fi
install() {
  echo "installing: $*"
  $sudo apt-get install -y -qq "$@"
}
# The runtimes: Debian 12 and Ubuntu 24.04 have a package for the default
# clang; elsewhere they come with clang, or in a package of clang's version.
if [ $fuzz = yes ] && apt-cache show libclang-rt-dev >/dev/null 2>&1; then
  need+=(libclang-rt-dev)
fi
[ ${#need[@]} -eq 0 ] || install "${need[@]}"
if [ ${#want[@]} -gt 0 ] && ! install "${want[@]}"; then
  echo "deps.sh: could not install ${want[*]}; building without them" >&2
fi
if [ $fuzz = yes ] && ! fuzzer_links; then
  v=$(clang++ -dumpversion | cut -d. -f1)
  for p in "libclang-rt-$v-dev" "libclang-common-$v-dev"; do
    if apt-cache show "$p" >/dev/null 2>&1; then
      install "$p"
      break
    fi
  done
  if ! fuzzer_links; then
    echo "deps.sh: clang++ still cannot link a fuzzer (-fsanitize=fuzzer,address,undefined)" >&2
    exit 1
  fi
fi
