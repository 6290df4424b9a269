// SPDX-License-Identifier: MIT
// lttng_peer.h -- LTTng-UST's tracepoint as the peer of a trace record, for
// records_bench.cpp.  bench/lttng_run.sh starts a session daemon of the
// user's own and one session in discard mode before the benchmark runs,
// and counts the events written after it; here each call is counted, so
// that the script can say how many were lost.
#ifndef BENCH_LTTNG_PEER_H
#define BENCH_LTTNG_PEER_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lttng_peer_tp.h"

inline std::atomic<unsigned long long> lttng_calls;

static void lttng_record(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    tracepoint(monitor_bench, record, "2_dist", i, i + 1);
    i++;
  }
  lttng_calls.fetch_add(state.iterations(), std::memory_order_relaxed);
}

// Where the script wants the count of calls (LTTNG_PEER_CALLS), written at the end.
inline void lttng_report_calls() {
  const char *path = std::getenv("LTTNG_PEER_CALLS");
  if (!path) return;
  if (FILE *f = std::fopen(path, "w")) {
    std::fprintf(f, "%llu\n", lttng_calls.load());
    std::fclose(f);
  }
}

#endif  // BENCH_LTTNG_PEER_H
