// SPDX-License-Identifier: MIT
// records_bench.cpp -- what a trace record costs the thread that makes it,
// and how many records many threads make at once: trace modes R, B and C
// beside fprintf of the same text to a file and an empty call, at 1, 4 and
// 15 threads (never more than the machine has cores), the latency of single
// ring records, and, where LTTng-UST is built in, its tracepoint beside them.
//
// Every row sets the monitor up from its Setup, through dbg_init's prompt
// reading commands from a pipe ("LEVEL 5", "TRCMD R", ..., "GO"), before
// its threads start.  The monitor's console is /dev/null; the table goes to
// standard error and the ratios to the original standard output.
#include <monitor/dbg.h>

#include <benchmark/benchmark.h>

#include "floor.h"
#include "report.h"

#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef BENCH_HAVE_LTTNG
#include "lttng_peer.h"
#endif

static const char rec_fmt[] = "recent = %d   newlabel = %d \n";
static int cmd_fd = -1;
static std::string work_dir;

static std::string path_of(const char *name) { return work_dir + "/" + name; }

// dbg_init with these command lines (GO added): the settings of one row.
static void configure(const std::string &lines) {
  std::string text = lines + "GO\n";
  if (write(cmd_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  dbg_init();
}

static void setup_ring(const benchmark::State &) { configure("LEVEL 5\nTRCMD R\n"); }
static void setup_ring_stamp(const benchmark::State &) { configure("LEVEL 5\nTRCMD R\nSTAMP B\n"); }
static void setup_console(const benchmark::State &) { configure("LEVEL 5\nTRCMD C\n"); }
static void setup_kept(const benchmark::State &) {
  unlink(path_of("kept.log").c_str());
  configure("LEVEL 5\nTRCMD B " + path_of("kept.log") + "\n");
}
// Mode B's file closed, and the monitor quiet, after its rows.
static void teardown_quiet(const benchmark::State &) { configure("TRCMD O\n"); }

// ===== The rows =====

static void floor_call(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    floor_dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
}

// The record's text with fprintf to a buffered FILE* on a file.
static void fprintf_file(benchmark::State &state) {
  FILE *f = std::fopen(path_of("fprintf.log").c_str(), "w");
  if (!f) {
    state.SkipWithError("cannot open the file");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    std::fprintf(f, "\n%s recent = %d   newlabel = %d \n", "2_dist", i, i + 1);
    i++;
  }
  std::fclose(f);
}

// One literal site, whatever the mode the row's Setup chose.
static void record(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
}

// The processor's counter, serialised enough for a sample.
static inline std::uint64_t ticks() {
  unsigned aux;
  return __rdtscp(&aux);
}

static double ns_per_tick() {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  std::uint64_t t0 = ticks();
  timespec nap = {0, 20'000'000};
  nanosleep(&nap, nullptr);
  clock_gettime(CLOCK_MONOTONIC, &b);
  std::uint64_t t1 = ticks();
  double ns = (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
  return ns / static_cast<double>(t1 - t0);
}

// Latency of single ring records: the counter read before and after each,
// percentiles of the samples, and those of an empty pair of reads.
static void ring_latency(benchmark::State &state) {
  constexpr int samples = 200'000;
  static std::vector<std::uint32_t> rec(samples), empty(samples);
  double scale = ns_per_tick();
  for (auto _ : state) {
    for (int k = 0; k < samples; k++) {
      std::uint64_t t0 = ticks();
      dbg("2_dist", 4, rec_fmt, k, k + 1);
      std::uint64_t t1 = ticks();
      rec[k] = static_cast<std::uint32_t>(t1 - t0);
    }
    for (int k = 0; k < samples; k++) {
      std::uint64_t t0 = ticks();
      benchmark::ClobberMemory();
      std::uint64_t t1 = ticks();
      empty[k] = static_cast<std::uint32_t>(t1 - t0);
    }
  }
  auto pct = [&](std::vector<std::uint32_t> &v, double p) {
    std::size_t at = static_cast<std::size_t>(p * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at] * scale;
  };
  state.counters["p50_ns"] = pct(rec, 0.50);
  state.counters["p99_ns"] = pct(rec, 0.99);
  state.counters["p999_ns"] = pct(rec, 0.999);
  state.counters["pair_p50_ns"] = pct(empty, 0.50);
}

static void thread_counts(benchmark::internal::Benchmark *b) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int n : {1, 4, 15}) b->Threads(n < cores ? n : (cores > 0 ? cores : 1));
  b->UseRealTime();
}

BENCHMARK(floor_call)->Apply(thread_counts);
BENCHMARK(fprintf_file);
BENCHMARK(record)->Name("ring_record")->Setup(setup_ring)->Teardown(teardown_quiet)->Apply(thread_counts);
BENCHMARK(record)->Name("ring_record_stamp_b")->Setup(setup_ring_stamp)->Teardown(teardown_quiet);
BENCHMARK(record)->Name("kept_record")->Setup(setup_kept)->Teardown(teardown_quiet)->Apply(thread_counts);
BENCHMARK(record)->Name("console_record")->Setup(setup_console)->Teardown(teardown_quiet);
BENCHMARK(ring_latency)->Setup(setup_ring)->Teardown(teardown_quiet)->Iterations(1);
#ifdef BENCH_HAVE_LTTNG
BENCHMARK(lttng_record)->Apply(thread_counts);
#endif

// ===== Reporting =====

struct row_result {
  double ns = 0;  // median real time per call (many threads: of all of them together)
  std::map<std::string, double> counters;
};

class records_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<int, row_result>> rows;  // name -> threads -> result

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!kept_run(run)) continue;
      std::string name = run.run_name.function_name;
      row_result &r = rows[name][static_cast<int>(run.threads)];
      r.ns = in_ns(run.GetAdjustedRealTime(), run.time_unit);
      for (const auto &[k, c] : run.counters) r.counters[k] = c.value;
    }
  }
};

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int report_fd = -1;
  if (!bench_console("monitor-records", &report_fd, &cmd_fd, &work_dir)) return 1;
  records_reporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  FILE *out = fdopen(report_fd, "w");
  auto &R = reporter.rows;
  auto one = [&](const char *name, int threads = 1) -> double {
    auto a = R.find(name);
    if (a == R.end()) return 0;
    auto b = a->second.find(threads);
    return b == a->second.end() ? 0 : b->second.ns;
  };
  std::fprintf(out, "\nRecords, this run (median real time per record in one thread):\n");
  double fp = one("fprintf_file");
  struct {
    const char *row;
    double most;
  } against_fprintf[] = {{"ring_record", 0.2}, {"ring_record_stamp_b", 0.2}, {"kept_record", 0.2},
                         {"console_record", 1.0}, {"lttng_record", 0}};
  for (const auto &t : against_fprintf) {
    double ns = one(t.row);
    if (ns <= 0 || fp <= 0) continue;
    double q = ns / fp;
    std::fprintf(out, "%-22s / fprintf_file  %8.2f %8.2f  %5.2f", t.row, ns, fp, q);
    if (t.most > 0) std::fprintf(out, "  <= %.1f %s", t.most, q <= t.most ? "met" : "NOT MET");
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\nMany threads (records/s of all threads; per record at N over 1, over the empty call's):\n");
  std::fprintf(out, "%-16s %7s %12s %9s %9s\n", "row", "threads", "records/s", "N/1", "quotient");
  for (const char *row : {"ring_record", "kept_record", "lttng_record"}) {
    auto a = R.find(row);
    if (a == R.end()) continue;
    for (const auto &[n, r] : a->second) {
      // With many threads, a row's real time is the wall time of all its
      // threads' records together: one record in one thread took n times it.
      double rate = r.ns > 0 ? 1e9 / r.ns : 0;
      double self = one(row, 1) > 0 ? n * r.ns / one(row, 1) : 0;
      double fl = one("floor_call", 1) > 0 ? n * one("floor_call", n) / one("floor_call", 1) : 0;
      std::fprintf(out, "%-16s %7d %12.4g %9.2f %9.2f\n", row, n, rate, self, fl > 0 ? self / fl : 0);
    }
  }
  auto lat = R.find("ring_latency");
  if (lat != R.end() && !lat->second.empty()) {
    auto &c = lat->second.begin()->second.counters;
    std::fprintf(out, "\nring record latency: p50 %.0f ns, p99 %.0f ns, p99.9 %.0f ns (two counter reads: %.0f ns)\n",
                 c["p50_ns"], c["p99_ns"], c["p999_ns"], c["pair_p50_ns"]);
  }
  std::fclose(out);
#ifdef BENCH_HAVE_LTTNG
  lttng_report_calls();
#endif
  for (const char *name : {"fprintf.log", "kept.log"}) unlink(path_of(name).c_str());
  rmdir(work_dir.c_str());
  return 0;
}
