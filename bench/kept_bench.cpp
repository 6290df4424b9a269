// SPDX-License-Identifier: MIT
// kept_bench.cpp -- trace mode B, the trace file kept open behind a buffer,
// beside fprintf of the same text to a FILE* on a file, and with 15 threads
// beside spdlog's thread-safe file sink (basic_file_sink_mt); and the same
// record in modes L (JSON lines) and P (trace events) on the same buffer.
//
// dbg_init's prompt reads "LEVEL 5", "STOP 1 bench_mode" and GO from a pipe;
// before each run of a monitor's row, the row's set-up writes its TRCMD
// (B, or L and P with a cap of 16 MiB, so that their larger records do not
// fill the disk) and GO into the pipe, and stops at "bench_mode" to read
// them.  Every file lies in a scratch folder and is removed before each run.
// The usual table goes to standard error; then, on standard output, the
// ratios of the medians and their targets, and the records per second of
// each mode.
#include <monitor/dbg.h>

#include <benchmark/benchmark.h>

#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#ifdef BENCH_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

static const char rec_fmt[] = "recent = %d   newlabel = %d \n";
static std::string work_dir;  // the scratch folder

static std::string path_of(const char *name) { return work_dir + "/" + name; }

static int command_fd = -1;  // the pipe that dbg_init's prompt and each row's set-up read

// Before a run: the trace mode of the row (its file removed first, so that
// TRCMD asks nothing), read at a stop.
static void switch_to(const char *mode, const char *file, const char *cap) {
  std::string path = path_of(file);
  unlink(path.c_str());
  for (int i = 1; i <= 4; i++) unlink((path + "." + std::to_string(i)).c_str());
  std::string lines = std::string("TRCMD ") + mode + " " + path + (*cap ? " " : "") + cap + "\nGO\n";
  if (write(command_fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::abort();
  dbg("bench_mode", 0, nullptr);
}
static void to_b(const benchmark::State &) { switch_to("B", "kept.log", ""); }
static void to_l(const benchmark::State &) { switch_to("L", "kept.jsonl", "16M"); }
static void to_p(const benchmark::State &) { switch_to("P", "kept.json", "16M"); }

// A record's text with fprintf to a buffered FILE* on a file.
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

// The same record through a literal site in trace mode B.
static void kept_record(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef BENCH_HAVE_SPDLOG
static std::shared_ptr<spdlog::logger> mt_logger;

static void make_mt_logger(const benchmark::State &) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_of("spdlog_mt.log"), true);
  mt_logger = std::make_shared<spdlog::logger>("2_dist", sink);
  mt_logger->set_pattern("%n %v");  // the label, a blank, the message: a trace record's text
  mt_logger->set_level(spdlog::level::info);
}

static void drop_mt_logger(const benchmark::State &) {
  mt_logger->flush();
  mt_logger.reset();
}

static void spdlog_file_mt(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    mt_logger->info("recent = {}   newlabel = {} ", i, i + 1);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// 15 threads (never more than the machine has cores), in wall time.
static int many() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 15 || cores <= 0 ? 15 : cores;
}

BENCHMARK(fprintf_file);
BENCHMARK(kept_record)->Setup(to_b);
BENCHMARK(kept_record)->Name("kept_record_mt")->Threads(many())->UseRealTime()->Setup(to_b);
BENCHMARK(kept_record)->Name("jsonl_record")->Setup(to_l);
BENCHMARK(kept_record)->Name("jsonl_record_mt")->Threads(many())->UseRealTime()->Setup(to_l);
BENCHMARK(kept_record)->Name("timeline_record")->Setup(to_p);
BENCHMARK(kept_record)->Name("timeline_record_mt")->Threads(many())->UseRealTime()->Setup(to_p);
#ifdef BENCH_HAVE_SPDLOG
BENCHMARK(spdlog_file_mt)->Threads(many())->UseRealTime()->Setup(make_mt_logger)->Teardown(drop_mt_logger);
#endif

// ===== Reporting =====

// The medians (or single runs) of real time per record, by row.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!kept_run(run)) continue;
      std::string name = run.run_name.function_name;
      if (run.threads > 1 && name.size() > 3 && name.compare(name.size() - 3, 3, "_mt") != 0 &&
          name != "spdlog_file_mt")
        name += "_mt";
      // Many threads: the wall time per record of all of them together.
      auto rate = run.counters.find("items_per_second");
      if (run.threads > 1 && rate != run.counters.end() && rate->second.value > 0)
        ns[name] = 1e9 / rate->second.value;
      else
        ns[name] = in_ns(run.GetAdjustedRealTime(), run.time_unit);
      threads[name] = run.threads;
    }
  }
  std::map<std::string, int> threads;
};

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/monitor-kept-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("monitor_kept_bench: mkdtemp");
    return 1;
  }
  work_dir = templ;

  // The monitor's console is /dev/null, its operator a pipe; the report
  // keeps the original standard output.
  int report_fd = dup(1), null_fd = open("/dev/null", O_WRONLY), cmd[2];
  if (report_fd < 0 || null_fd < 0 || pipe(cmd) != 0) {
    std::perror("monitor_kept_bench");
    return 1;
  }
  std::string lines = "LEVEL 5\nSTOP 1 bench_mode\nGO\n";
  if (write(cmd[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return 1;
  command_fd = cmd[1];
  dup2(null_fd, 1);
  dup2(cmd[0], 0);
  close(cmd[0]);
  close(null_fd);
  dbg_init();
  FILE *out = fdopen(report_fd, "w");

  ratio_reporter reporter;
  // The table on standard error: standard output is the monitor's console.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  dbg_quit();

  struct {
    const char *row, *base;
    double most;
  } targets[] = {{"kept_record", "fprintf_file", 1.5}, {"kept_record_mt", "spdlog_file_mt", 1.0}};
  int missed = 0;
  std::fprintf(out, "\nRatios of medians (real time per record), this run:\n");
  for (const auto &t : targets) {
    auto row = reporter.ns.find(t.row), base = reporter.ns.find(t.base);
    if (row == reporter.ns.end() || base == reporter.ns.end() || base->second <= 0) continue;
    double ratio = row->second / base->second;
    missed += ratio > t.most;
    std::fprintf(out, "%-18s %-18s %9.2f %9.2f %7.2f  <= %.1f  %s\n", t.row, t.base, row->second,
                 base->second, ratio, t.most, ratio <= t.most ? "met" : "NOT MET");
  }
  auto mt = reporter.ns.find("kept_record_mt"), sp = reporter.ns.find("spdlog_file_mt");
  if (mt != reporter.ns.end() && sp != reporter.ns.end())
    std::fprintf(out, "records per second with %d threads: mode B %.3g, spdlog _mt %.3g\n",
                 reporter.threads["kept_record_mt"], 1e9 / mt->second, 1e9 / sp->second);
  std::fprintf(out, "records per second, one thread and %d threads:\n", reporter.threads["kept_record_mt"]);
  for (const char *mode : {"kept_record", "jsonl_record", "timeline_record"}) {
    auto one = reporter.ns.find(mode), all = reporter.ns.find(std::string(mode) + "_mt");
    if (one == reporter.ns.end() || all == reporter.ns.end()) continue;
    std::fprintf(out, "  mode %c  %10.3g  %10.3g\n", mode[0] == 'k' ? 'B' : mode[0] == 'j' ? 'L' : 'P',
                 1e9 / one->second, 1e9 / all->second);
  }
  std::fprintf(out, missed ? "Targets missed: %d\n" : "Every target met.\n", missed);
  std::fclose(out);
  close(command_fd);
  for (const char *name : {"fprintf.log", "kept.log", "spdlog_mt.log", "kept.jsonl", "kept.json"}) {
    std::string path = path_of(name);
    unlink(path.c_str());
    for (int i = 1; i <= 4; i++) unlink((path + "." + std::to_string(i)).c_str());
  }
  rmdir(work_dir.c_str());
  return 0;
}
