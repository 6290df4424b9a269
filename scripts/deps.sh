#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deps.sh -- installs, with apt-get, what one make target needs and is
# missing (Debian packages), and nothing more:
#
#   run     building and running the test driver: a C and C++ compiler,
#           make, CMake, and libedit (line editing at the prompt; found with
#           pkg-config)
#   build   building everything, the tests included: the above, GoogleTest,
#           and the headers of libdw (BT's names and lines), libsystemd
#           (trace mode J) and <sys/sdt.h> (every site a USDT probe)
#   test    running every test: the above, systemd's journald and
#           journalctl (the journal tests), bpftrace (the probe count),
#           clang (the header's warning tests), man-db (the man pages'
#           check) and dpkg (the Debian package's test); also for make
#           minimal, sanitize and tsan
#   bench   the benchmarks: run's, Google Benchmark, spdlog, LTTng-UST and
#           lttng-tools (the peer of the record rows), valgrind (the
#           interpreter row)
#   fleet   make fleet: build's, systemd's journald, systemd-journal-remote
#           (the upload and the collector), iproute2 and util-linux
#           (namespaces)
#   fuzz    the fuzzers: clang with its libFuzzer and sanitizer runtimes,
#           checked by linking a tiny fuzzer
#
# Packages marked optional may fail to install: the build and the tests go on
# without them (a test that needs one says why it skips).
#
# deps.sh [--dry-run | --list] [TARGET]   (TARGET defaults to build)
#   --dry-run  prints the packages that would be installed here, installs none
#   --list     prints every package of TARGET, whether installed or not, as
#              "required NAME" or "optional NAME" lines
# The old spellings --bench, --fleet and --fuzz name those targets.
set -euo pipefail

mode=install
target=build
for arg in "$@"; do
  case "$arg" in
    --dry-run) mode=dry-run ;;
    --list) mode=list ;;
    --bench | --fleet | --fuzz) target=${arg#--} ;;
    run | build | test | bench | fleet | fuzz) target=$arg ;;
    *)
      echo "usage: deps.sh [--dry-run | --list] [run|build|test|bench|fleet|fuzz]" >&2
      exit 2
      ;;
  esac
done

# True when the package's part that the target uses is here.
present() {
  case "$1" in
    g++) command -v g++ >/dev/null 2>&1 ;;
    make) command -v make >/dev/null 2>&1 ;;
    cmake) command -v cmake >/dev/null 2>&1 ;;
    pkg-config) command -v pkg-config >/dev/null 2>&1 ;;
    libedit-dev) [ -f /usr/include/histedit.h ] ;;
    libgtest-dev) [ -f /usr/include/gtest/gtest.h ] ;;
    libdw-dev) [ -f /usr/include/elfutils/libdwfl.h ] ;;
    libsystemd-dev) [ -f /usr/include/systemd/sd-journal.h ] ;;
    systemtap-sdt-dev)
      [ -f /usr/include/sys/sdt.h ] || [ -f /usr/include/x86_64-linux-gnu/sys/sdt.h ] ||
        [ -f /usr/include/aarch64-linux-gnu/sys/sdt.h ]
      ;;
    systemd) [ -x /lib/systemd/systemd-journald ] && command -v journalctl >/dev/null 2>&1 ;;
    bpftrace) command -v bpftrace >/dev/null 2>&1 ;;
    clang) command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 ;;
    man-db) command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1 ;;
    dpkg) command -v dpkg-deb >/dev/null 2>&1 ;;
    libbenchmark-dev) [ -f /usr/include/benchmark/benchmark.h ] ;;
    libspdlog-dev) [ -f /usr/include/spdlog/spdlog.h ] ;;
    valgrind) command -v valgrind >/dev/null 2>&1 ;;
    systemd-journal-remote)
      [ -x /lib/systemd/systemd-journal-remote ] && [ -x /lib/systemd/systemd-journal-upload ]
      ;;
    iproute2) command -v ip >/dev/null 2>&1 ;;
    util-linux) command -v unshare >/dev/null 2>&1 && command -v nsenter >/dev/null 2>&1 ;;
    liblttng-ust-dev) [ -f /usr/include/lttng/tracepoint.h ] ||
      compgen -G "/usr/include/*/lttng/tracepoint.h" >/dev/null ;;
    lttng-tools) command -v lttng >/dev/null 2>&1 && command -v lttng-sessiond >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

# The packages of each target: those the target cannot do without, then
# those it goes on without.
required=()
optional=()
case "$target" in
  run)
    required=(g++ make cmake)
    optional=(pkg-config libedit-dev)
    ;;
  build | test | fleet)
    required=(g++ make cmake pkg-config libgtest-dev)
    optional=(libedit-dev libdw-dev libsystemd-dev systemtap-sdt-dev)
    if [ "$target" = test ]; then
      optional+=(systemd bpftrace clang man-db dpkg)
    elif [ "$target" = fleet ]; then
      optional+=(systemd systemd-journal-remote iproute2 util-linux)
    fi
    ;;
  bench)
    required=(g++ make cmake libbenchmark-dev libspdlog-dev)
    optional=(pkg-config libedit-dev libdw-dev libsystemd-dev systemtap-sdt-dev valgrind
      liblttng-ust-dev lttng-tools)
    ;;
  fuzz)
    required=(g++ make cmake clang)
    ;;
esac

if [ $mode = list ]; then
  for p in "${required[@]}"; do echo "required $p"; done
  for p in ${optional[@]+"${optional[@]}"}; do echo "optional $p"; done
  exit 0
fi

need=()
want=()
for p in "${required[@]}"; do present "$p" || need+=("$p"); done
for p in ${optional[@]+"${optional[@]}"}; do present "$p" || want+=("$p"); done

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
if [ "$target" = fuzz ] && ! fuzzer_links; then
  fuzz=yes
fi

if [ $mode = dry-run ]; then
  for p in ${need[@]+"${need[@]}"} ${want[@]+"${want[@]}"}; do echo "$p"; done
  [ $fuzz = yes ] && echo "(the runtimes of clang's fuzzer and sanitizers)"
  exit 0
fi

[ ${#need[@]} -eq 0 ] && [ ${#want[@]} -eq 0 ] && [ $fuzz = no ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get update -qq && [ ${#need[@]} -eq 0 ] && [ $fuzz = no ]; then
  echo "deps.sh: cannot update the package lists; going on without ${want[*]}" >&2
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
# The optional ones together, else one at a time, so that one this system
# lacks keeps none of the others out.
if [ ${#want[@]} -gt 0 ] && ! install "${want[@]}"; then
  for p in "${want[@]}"; do
    install "$p" || echo "deps.sh: could not install $p; going on without it" >&2
  done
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
