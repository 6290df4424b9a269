# SPDX-License-Identifier: MIT
# Thin wrappers over CMake and CTest.  `make run` starts the test driver at
# its prompt; `make test` builds and runs every test.  Each target first has
# scripts/deps.sh install what that target needs and is missing (run: a
# compiler, CMake and libedit; test: what the tests use as well).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test minimal sanitize tsan bench redis-bench steer fuzz fleet clean

all: build

deps:
	@scripts/deps.sh build

build: deps
	cmake -S . -B $(BUILD) -DMONITOR_TESTS_IF_FOUND=OFF
	cmake --build $(BUILD) -j $(JOBS)

# Only what the test driver needs: its own target, not every test (GoogleTest
# need not be there: the tests are configured only where it is).
run:
	@scripts/deps.sh run
	cmake -S . -B $(BUILD) -DMONITOR_TESTS_IF_FOUND=ON
	cmake --build $(BUILD) -j $(JOBS) --target testdrv
	$(BUILD)/testdrv/monitor-testdrv

test:
	@scripts/deps.sh test
	cmake -S . -B $(BUILD) -DMONITOR_TESTS_IF_FOUND=OFF
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests built without the optional libraries (libedit, libdw,
# libsystemd), as on a machine that has none of them.
minimal:
	@scripts/deps.sh test
	cmake -S . -B build-minimal -DMONITOR_WITH_LIBEDIT=OFF -DMONITOR_WITH_LIBDW=OFF \
	  -DMONITOR_WITH_LIBSYSTEMD=OFF
	cmake --build build-minimal -j $(JOBS)
	ctest --test-dir build-minimal --output-on-failure -j $(JOBS)

sanitize:
	@scripts/deps.sh test
	cmake -S . -B build-san -DMONITOR_SANITIZE=ON
	cmake --build build-san -j $(JOBS)
	ctest --test-dir build-san --output-on-failure -j $(JOBS)

# The same tests built with ThreadSanitizer.
tsan:
	@scripts/deps.sh test
	cmake -S . -B build-tsan -DMONITOR_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $${TSAN_OPTIONS:-}" \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The checkpoint benchmark (Release build, not part of the tests): medians of
# repeated runs, interleaved so that a change of load hits every row alike,
# on one processor (the last) where taskset is there; then the ratios to the
# floor and the peers.
BENCH_REPS ?= 20
BENCH_MIN_TIME ?= 0.1
BENCH_PIN = $(shell command -v taskset >/dev/null 2>&1 && echo taskset -c $$(($(JOBS) - 1)))
bench:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DMONITOR_BENCH=ON -DMONITOR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target monitor_bench monitor_threads_bench monitor_kept_bench \
	  monitor_records_bench interp_site interp_nosite
	cmake --build build-bench -j $(JOBS) --target monitor_journal_bench || \
	  echo "bench: no journal benchmark (built without libsystemd)"
	$(BENCH_PIN) build-bench/bench/monitor_bench --benchmark_repetitions=$(BENCH_REPS) \
	  --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_enable_random_interleaving=true \
	  --benchmark_report_aggregates_only=true
	build-bench/bench/monitor_threads_bench --benchmark_repetitions=$(BENCH_REPS) \
	  --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_enable_random_interleaving=true \
	  --benchmark_report_aggregates_only=true
	build-bench/bench/monitor_kept_bench --benchmark_repetitions=$(BENCH_REPS) \
	  --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_enable_random_interleaving=true \
	  --benchmark_report_aggregates_only=true
	bench/lttng_run.sh build-bench/bench/monitor_records_bench --benchmark_repetitions=$(BENCH_REPS) \
	  --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_enable_random_interleaving=true \
	  --benchmark_report_aggregates_only=true
	@# A record in trace mode J needs a journald: one of its own, in a private
	@# mount namespace (root only; skipped with the reason elsewhere).
	@if [ -x build-bench/bench/monitor_journal_bench ]; then \
	  scripts/private-journal.sh $(BENCH_PIN) build-bench/bench/monitor_journal_bench \
	    --benchmark_repetitions=$(BENCH_REPS) --benchmark_min_time=$(BENCH_MIN_TIME) \
	    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true; \
	  status=$$?; [ $$status -eq 77 ] && echo "bench: journal rows skipped" || exit $$status; \
	fi
	@if command -v valgrind >/dev/null 2>&1; then bench/interp_callgrind.sh build-bench 27; \
	  else echo "valgrind not installed: no interpreter row"; fi

# Redis with a checkpoint per command against Redis without the monitor,
# redis-benchmark -P 16 (bench/redis_run.sh, which builds both in a scratch
# folder; not part of the tests). REDIS_SRC: a Redis source tree or tarball;
# without it, Debian's source package.
redis-bench:
	@scripts/deps.sh run
	bench/redis_run.sh $(REDIS_SRC)

# N machines (FLEET_N, 8 by default) simulated in namespaces, each with its
# journald, journal upload and 4 monitored processes steered at once; the
# collector's journal must hold every record (scripts/fleet.sh).  Skipped,
# with the reason, where it cannot run (not root, no namespaces).
FLEET_N ?= 8
fleet:
	@scripts/deps.sh fleet
	cmake -S . -B $(BUILD) -DMONITOR_TESTS_IF_FOUND=OFF
	cmake --build $(BUILD) -j $(JOBS) --target fleet_host fleet_check monitor-console
	scripts/fleet.sh $(BUILD) $(FLEET_N)

# Steering 100 processes at once with monitor-console -c --all (Release
# build, not part of the tests): the wall time, and STAT in each of them.
steer:
	@scripts/deps.sh bench
	cmake -S . -B build-bench -DMONITOR_BENCH=ON -DMONITOR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target steer_host monitor-console
	bench/steer.sh build-bench

# The libFuzzer targets with clang, 60 seconds each (FUZZ_SECONDS to change).
fuzz:
	scripts/fuzz.sh $${FUZZ_SECONDS:-60}

clean:
	rm -rf $(BUILD) build-minimal build-san build-tsan build-bench build-fuzz
