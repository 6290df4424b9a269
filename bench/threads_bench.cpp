// SPDX-License-Identifier: MIT
// threads_bench.cpp -- a silent checkpoint from 1, 4 and 16 threads at once,
// beside the same loop around an empty call: the per-call time at N threads
// divided by the time at one thread, for each, and the quotient of the two
// ratios, which takes the machine's own scaling out.
//
// The monitor runs at its defaults: dbg_init's prompt reads GO from a pipe
// whose writer is gone, so that a stop nobody expects ends at once.
#include <monitor/dbg.h>

#include "floor.h"

#include <benchmark/benchmark.h>

#include "report.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

static const char rec_fmt[] = "recent = %d   newlabel = %d \n";

static void floor_threads(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    floor_dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
}

static void dbg_silent_threads(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
}

// The same through the function, as a host built without the macro calls it.
static void function_silent_threads(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    (dbg)("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
}

// 1, 4 and 16 threads, but never more than the machine has cores.
static void thread_counts(benchmark::internal::Benchmark *b) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int n : {1, 4, 16}) b->Threads(n < cores ? n : (cores > 0 ? cores : 1));
}

BENCHMARK(floor_threads)->Apply(thread_counts);
BENCHMARK(dbg_silent_threads)->Apply(thread_counts);
BENCHMARK(function_silent_threads)->Apply(thread_counts);

// Keeps the medians of processor time per call, by row and thread count.
class scaling_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<int, double>> ns;  // function -> threads -> median ns

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!kept_run(run)) continue;
      // The processor time of all threads over all their calls: the time
      // of one call in one thread, whatever else the machine runs meanwhile.
      ns[run.run_name.function_name][static_cast<int>(run.threads)] =
          in_ns(run.GetAdjustedCPUTime(), run.time_unit);
    }
  }
};

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int report_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  int cmd[2];
  if (report_fd < 0 || null_fd < 0 || pipe(cmd) != 0 || write(cmd[1], "GO\n", 3) != 3) {
    std::perror("threads_bench");
    return 1;
  }
  close(cmd[1]);
  dup2(cmd[0], 0);
  dup2(null_fd, 1);
  dbg_init();

  scaling_reporter reporter;
  FILE *out = fdopen(report_fd, "w");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto &fl = reporter.ns["floor_threads"];
  std::fprintf(out, "\nScaling of a silent checkpoint (median processor time per call and thread, this run):\n");
  std::fprintf(out, "%-24s %7s %10s %10s %9s %10s %9s %8s\n", "row", "threads", "row ns",
               "floor ns", "row N/1", "floor N/1", "quotient", "target");
  int missed = 0;
  for (const char *row : {"dbg_silent_threads", "function_silent_threads"}) {
    auto &cp = reporter.ns[row];
    for (const auto &[n, t] : cp) {
      if (!fl.count(n) || !cp.count(1) || !fl.count(1)) continue;
      double rd = t / cp[1], rf = fl[n] / fl[1], q = rd / rf;
      bool met = q <= 1.2;
      if (n > 1 && !met) missed++;
      std::fprintf(out, "%-24s %7d %10.2f %10.2f %9.2f %10.2f %9.2f %8s  %s\n", row, n, t, fl[n],
                   rd, rf, q, n > 1 ? "<= 1.2" : "", n > 1 ? (met ? "met" : "NOT MET") : "");
    }
  }
  std::fprintf(out, missed ? "Targets missed: %d\n" : "Every target met.\n", missed);
  std::fclose(out);
  benchmark::Shutdown();
  return 0;
}
