// SPDX-License-Identifier: MIT
// bench.cpp -- what a checkpoint costs, side by side with its peers: an empty
// call (the floor), spdlog, fprintf of the same text, and a raw append.
//
// The monitor is configured the way an operator does it: the benchmark's
// standard input is a pipe, and each row writes its command lines ("STOP 1
// ...", "LEVEL 5", "GO") into it before calling dbg_init.  Standard output,
// the monitor's stream, goes to /dev/null; the report goes to the stream that
// standard output was when the program started.  After the usual table the
// program prints the ratios of the medians and the targets they are held to.
#include <monitor/dbg.h>

#include "floor.h"
#include "report.h"
#include "checkpoint.h"
#include "saferead.h"
#include "settings.h"  // publish_settings
#include "monitor.h"  // stdin_ended, safe_read_syscalls

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>

#ifdef BENCH_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace monitor;

// ===== Setting up =====

static int cmd_fd = -1;        // write end of the pipe that is standard input
static std::string work_dir;   // scratch folder for the files the rows write

static const char rec_fmt[] = "recent = %d   newlabel = %d \n";  // the test driver's
static const char short_label[] = "2_dist";

// The worst case for matching pattern by pattern: every pattern shares a
// long prefix with the label, and the label is one of them with a character
// more, so that the whole of every pattern is compared before it fails.
static const char stop_stem[] = "dijkstra_relax_edge_update_distanc";     // + a digit
static const char trace_stem[] = "dijkstra_relax_edge_update_distance_";  // + a letter
static const char long_label[] = "dijkstra_relax_edge_update_distance_a_";
static const std::size_t text_size_long = sizeof long_label;

// Gives the monitor a fresh start with the command lines given (GO is added).
static bool configure(benchmark::State &state, const std::string &lines) {
  std::string text = lines + "GO\n";
  if (write(cmd_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the commands");
    return false;
  }
  dbg_init();
  if (stdin_ended) {
    state.SkipWithError("the monitor ran out of commands");
    return false;
  }
  return true;
}

// A row whose checkpoints must stay silent would stop at the prompt, find
// the pipe empty and take that as the end of input.
static void check_silent(benchmark::State &state) {
  if (stdin_ended) state.SkipWithError("a checkpoint stopped");
}

static std::string ten_patterns(const char *command, const char *stem, char first) {
  std::string lines;
  for (int i = 0; i < 10; i++)
    lines += std::string(command) + " " + std::to_string(i + 1) + " " + stem +
             static_cast<char>(first + i) + "\n";
  return lines;
}

static std::string stops_and_traces() {
  return ten_patterns("STOP", stop_stem, '0') + ten_patterns("TRACE", trace_stem, 'a') +
         "LEVEL 5\n";
}

// ===== The floor and the peers =====

static void floor_call(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    floor_dbg(short_label, 4, rec_fmt, i, i + 1);
    i++;
  }
}

#ifdef BENCH_HAVE_SPDLOG
static std::shared_ptr<spdlog::logger> file_logger(const std::string &name) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(work_dir + "/" + name, true);
  auto logger = std::make_shared<spdlog::logger>(short_label, sink);
  logger->set_pattern("%n %v");  // the label, a blank, the message: a trace record's text
  return logger;
}

static void spdlog_filtered(benchmark::State &state) {
  auto logger = file_logger("spdlog_filtered.log");
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    logger->debug("recent = {}   newlabel = {} ", i, i + 1);
    i++;
  }
}

static void spdlog_file(benchmark::State &state) {
  auto logger = file_logger("spdlog_file.log");
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    logger->info("recent = {}   newlabel = {} ", i, i + 1);
    i++;
  }
}
#endif

static void fprintf_record(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    std::fprintf(stdout, "\n%s recent = %d   newlabel = %d \n", short_label, i, i + 1);
    i++;
  }
}

static std::string raw_path() { return work_dir + "/raw.dat"; }
static std::string trace_path() { return work_dir + "/TRACE.DAT"; }

// What a trace-file record costs at the least: open for appending, one
// write, close.
static void raw_append(benchmark::State &state) {
  std::string path = raw_path();
  unlink(path.c_str());
  char text[128];
  int n = std::snprintf(text, sizeof text, "\n%s recent = %d   newlabel = %d \n", short_label,
                        1000, 1001);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd < 0 || write(fd, text, static_cast<std::size_t>(n)) != n) {
      state.SkipWithError("cannot write the raw file");
      break;
    }
    close(fd);
  }
  unlink(path.c_str());
}

// ===== The monitor =====

// Through the macro with a literal label: one load and compare per call
// once the site has found itself silent.
static void site_literal_defaults(benchmark::State &state) {
  if (!configure(state, "")) return;
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

static void site_literal_20_patterns(benchmark::State &state) {
  if (!configure(state, stops_and_traces())) return;
  int i = 0;
  for (auto _ : state) {
    dbg("dijkstra_relax_edge_update_distance_a_", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// The function itself, (dbg)(...): a literal lies in the program's read-only
// segment, where the function caches decisions by address.
static void function_literal_defaults(benchmark::State &state) {
  if (!configure(state, "")) return;
  int i = 0;
  for (auto _ : state) {
    (dbg)("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

static void function_literal_20_patterns(benchmark::State &state) {
  if (!configure(state, stops_and_traces())) return;
  int i = 0;
  for (auto _ : state) {
    (dbg)("dijkstra_relax_edge_update_distance_a_", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// The same label in a writable buffer, through the macro: matched on its
// text at every call, after the predicate that spares the variadic call.
static void buffer_20_patterns(benchmark::State &state) {
  if (!configure(state, stops_and_traces())) return;
  char label[text_size_long];
  std::memcpy(label, long_label, sizeof long_label);
  benchmark::DoNotOptimize(label);
  int i = 0;
  for (auto _ : state) {
    dbg(label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// A static const char array is not a literal either: the macro matches it at
// every call, as a buffer.
static void array_defaults(benchmark::State &state) {
  if (!configure(state, "")) return;
  int i = 0;
  for (auto _ : state) {
    dbg(short_label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// The host keeps its label in one buffer and puts another text there before
// every checkpoint, so that every call sees other text at the same address.
// The two texts are the matcher's worst case: each has the length of a trace
// pattern and its characters at every place where the patterns part, and
// differs from it only inside, so that the whole text must be compared.
static const std::size_t text_size = 48;

static void reused_texts(char texts[2][text_size]) {
  for (int k = 0; k < 2; k++) {
    std::memset(texts[k], 0, text_size);
    std::snprintf(texts[k], text_size, "%sa", trace_stem);  // a trace pattern itself...
  }
  texts[0][std::strlen("dijkstra_relax_")] = 'E';    // ...but "Edge"
  texts[1][std::strlen("dijkstra_relax_ed")] = 'E';  // ...or "edgE"
}

// The buffer filled whole, as a host copies a record into it.
static void buffer_rewritten_20_patterns(benchmark::State &state) {
  if (!configure(state, stops_and_traces())) return;
  char texts[2][text_size];
  reused_texts(texts);
  alignas(16) char label[text_size];
  int i = 0;
  for (auto _ : state) {
    std::memcpy(label, texts[i & 1], text_size);
    benchmark::DoNotOptimize(label);
    dbg(label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// Only the two bytes that differ written, right before the call: the
// processor cannot hand those single-byte stores on to the 16-byte loads
// that compare the text, and waits until they reach the cache.
static void buffer_rewritten_bytes_20_patterns(benchmark::State &state) {
  if (!configure(state, stops_and_traces())) return;
  char texts[2][text_size];
  reused_texts(texts);
  alignas(16) char label[text_size];
  std::memcpy(label, texts[0], text_size);
  const std::size_t one = std::strlen("dijkstra_relax_"), other = std::strlen("dijkstra_relax_ed");
  int i = 0;
  for (auto _ : state) {
    label[one] = texts[i & 1][one];
    label[other] = texts[i & 1][other];
    benchmark::DoNotOptimize(label);
    dbg(label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

static void site_console_record(benchmark::State &state) {
  if (!configure(state, "LEVEL 5\n")) return;
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// A record kept in the ring alone (trace mode R): no console, no file.  The
// same literal site as the console record's row.
static void dbg_ring_record(benchmark::State &state) {
  if (!configure(state, "LEVEL 5\nTRCMD R\n")) return;
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// The ring's record stamped with the time (STAMP T) and with the time and
// the thread (STAMP B): what the stamp adds to a record.
static void dbg_ring_record_stamp_t(benchmark::State &state) {
  if (!configure(state, "LEVEL 5\nTRCMD R\nSTAMP T\n")) return;
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

static void dbg_ring_record_stamp_b(benchmark::State &state) {
  if (!configure(state, "LEVEL 5\nTRCMD R\nSTAMP B\n")) return;
  int i = 0;
  for (auto _ : state) {
    dbg("2_dist", 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
}

// The same checkpoint with a null format: selected and counted, no record.
// What every record costs before its text: the decision, the lock, the counts.
static void dbg_null_record(benchmark::State &state) {
  if (!configure(state, "LEVEL 5\nTRCMD R\n")) return;
  for (auto _ : state) dbg("2_dist", 4, nullptr);
  check_silent(state);
}

static void dbg_trace_file_record(benchmark::State &state) {
  std::string path = trace_path();
  unlink(path.c_str());
  if (!configure(state, "LEVEL 5\nTRCMD F " + path + "\n")) return;
  int i = 1000;
  for (auto _ : state) {
    dbg(short_label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
  if (access(path.c_str(), F_OK) != 0) state.SkipWithError("no trace file written");
  unlink(path.c_str());
}

static std::int32_t watched[3];  // the three watched values; they never change

static void dbg_watch_all_3(benchmark::State &state) {
  std::string lines;
  for (int i = 0; i < 3; i++) {
    char line[64];
    std::snprintf(line, sizeof line, "WATCH %d %p\n", i + 1, static_cast<void *>(&watched[i]));
    lines += line;
  }
  if (!configure(state, lines + "WATMD A\n")) return;
  long calls = safe_read_syscalls();
  int i = 0;
  for (auto _ : state) {
    dbg(short_label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
  state.counters["syscalls"] = benchmark::Counter(static_cast<double>(safe_read_syscalls() - calls),
                                                  benchmark::Counter::kAvgIterations);
}

// One publication of the 10 + 10 patterns with no prompt open (as dbg_quit
// and the prompt's closing make it): the banks compiled, and the gates of
// this program's 10,000 and more literal sites decided on them.
static void publish_10000_sites(benchmark::State &state) {
  if (!configure(state, stops_and_traces())) return;
  for (auto _ : state) publish_settings();
  check_silent(state);
}

// ===== Watch mode H =====

static std::string watch_lines() {
  std::string lines;
  for (int i = 0; i < 3; i++) {
    char line[64];
    std::snprintf(line, sizeof line, "WATCH %d %p\n", i + 1, static_cast<void *>(&watched[i]));
    lines += line;
  }
  return lines;
}

// The same checkpoint (a label matched on its text at every call, so that
// the decision reads the published watch mode) with three watches in mode O
// and in mode H, armed: the watched values never change.
static void watch_checkpoint(benchmark::State &state, const char *mode) {
  if (!configure(state, watch_lines() + "WATMD " + mode + "\n")) return;
  if (mode[0] == 'H' && dbg_mon_mode != mode_hardware) {
    state.SkipWithError("watch mode H is not available here");
    return;
  }
  long calls = safe_read_syscalls();
  int i = 0;
  for (auto _ : state) {
    dbg(short_label, 4, rec_fmt, i, i + 1);
    i++;
  }
  check_silent(state);
  state.counters["syscalls"] = benchmark::Counter(static_cast<double>(safe_read_syscalls() - calls),
                                                  benchmark::Counter::kAvgIterations);
}

static void dbg_watch_3_mode_o(benchmark::State &state) { watch_checkpoint(state, "O"); }
static void dbg_watch_3_mode_h(benchmark::State &state) { watch_checkpoint(state, "H"); }

alignas(4) static volatile std::int32_t hw_cell;  // written by the rows below

// One write of a watched word in mode H, from the trap to the resume: with
// `change`, a reported change (the report with its frame line, the stop
// point skipped by SSKIP), else a write of the same value (the trap alone).
static void hw_write(benchmark::State &state, bool change) {
  char line[64];
  std::snprintf(line, sizeof line, "WATCH 1 %p\n", const_cast<std::int32_t *>(&hw_cell));
  if (!configure(state, std::string(line) + "WATMD H\nSSKIP -1\n")) return;
  if (dbg_mon_mode != mode_hardware) {
    state.SkipWithError("watch mode H is not available here");
    return;
  }
  std::int32_t v = 0;
  for (auto _ : state) {
    if (change) v++;
    hw_cell = v;
  }
  check_silent(state);
}

static void hw_reported_write(benchmark::State &state) { hw_write(state, true); }
static void hw_same_value_write(benchmark::State &state) { hw_write(state, false); }

// ===== Start-up =====

// Runs a program to its end: exec, the dynamic loader, main, exit.  Beside
// the real time, the processor time the program itself took (its user and
// system time), which the load of a shared machine disturbs less.
// Its standard input is /dev/null, as for a program started from a script.
static void run_to_end(benchmark::State &state, const char *path) {
  char *argv[] = {const_cast<char *>(path), nullptr};
  double cpu_us = 0;
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    struct rusage ru;
    if (posix_spawn(&pid, path, &io, nullptr, argv, environ) != 0 ||
        wait4(pid, &status, 0, &ru) != pid || status != 0) {
      posix_spawn_file_actions_destroy(&io);
      state.SkipWithError("the start-up program did not run");
      return;
    }
    cpu_us += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  posix_spawn_file_actions_destroy(&io);
  state.counters["child_cpu_us"] = benchmark::Counter(cpu_us, benchmark::Counter::kAvgIterations);
}

static void startup_plain(benchmark::State &state) { run_to_end(state, STARTUP_PLAIN_PATH); }
static void startup_monitor(benchmark::State &state) { run_to_end(state, STARTUP_MONITOR_PATH); }
static void startup_init(benchmark::State &state) { run_to_end(state, STARTUP_INIT_PATH); }

BENCHMARK(floor_call);
#ifdef BENCH_HAVE_SPDLOG
BENCHMARK(spdlog_filtered);
BENCHMARK(spdlog_file);
#endif
BENCHMARK(fprintf_record);
BENCHMARK(raw_append);
BENCHMARK(site_literal_defaults);
BENCHMARK(site_literal_20_patterns);
BENCHMARK(function_literal_defaults);
BENCHMARK(function_literal_20_patterns);
BENCHMARK(buffer_20_patterns);
BENCHMARK(buffer_rewritten_20_patterns);
BENCHMARK(buffer_rewritten_bytes_20_patterns);
BENCHMARK(array_defaults);
BENCHMARK(site_console_record);
BENCHMARK(dbg_ring_record);
BENCHMARK(dbg_ring_record_stamp_t);
BENCHMARK(dbg_ring_record_stamp_b);
BENCHMARK(dbg_null_record);
BENCHMARK(dbg_trace_file_record);
BENCHMARK(dbg_watch_all_3);
BENCHMARK(publish_10000_sites)->Unit(benchmark::kMicrosecond);
BENCHMARK(dbg_watch_3_mode_o);
BENCHMARK(dbg_watch_3_mode_h);
BENCHMARK(hw_reported_write);
BENCHMARK(hw_same_value_write);
BENCHMARK(startup_plain)->UseRealTime();
BENCHMARK(startup_monitor)->UseRealTime();
BENCHMARK(startup_init)->UseRealTime();

// ===== Reporting =====

// A stream over a file descriptor: the report's way out once standard output
// belongs to the monitor.
struct result {
  double ns = 0;         // median real time per iteration
  double syscalls = -1;  // median system calls per iteration, where counted
};

// The console table as usual, and the medians (or the single runs, without
// repetitions) kept for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, result> results;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!kept_run(run)) continue;
      result &r = results[run.run_name.function_name];
      r.ns = in_ns(run.GetAdjustedRealTime(), run.time_unit);
      auto it = run.counters.find("syscalls");
      if (it != run.counters.end()) r.syscalls = it->second.value;
    }
  }
};

struct target {
  const char *row;    // the row measured
  const char *base;   // the row it is divided by
  double most;        // the largest ratio allowed; 0: no target, shown for comparison
};

static const target targets[] = {
    {"site_literal_defaults", "floor_call", 0.5},
    {"site_literal_20_patterns", "floor_call", 0.5},
    {"function_literal_defaults", "floor_call", 0},
    {"function_literal_20_patterns", "floor_call", 2.5},
    {"buffer_20_patterns", "floor_call", 4},
    {"buffer_rewritten_20_patterns", "floor_call", 5},
    {"buffer_rewritten_bytes_20_patterns", "floor_call", 0},
    {"array_defaults", "floor_call", 0},
    {"spdlog_filtered", "floor_call", 0},
    {"site_console_record", "fprintf_record", 1.0},
    {"dbg_ring_record", "fprintf_record", 0.3},
    {"dbg_ring_record_stamp_t", "dbg_ring_record", 0},
    {"dbg_ring_record_stamp_b", "dbg_ring_record", 0},
    {"dbg_null_record", "fprintf_record", 0},
    {"spdlog_file", "fprintf_record", 0},
    {"dbg_trace_file_record", "raw_append", 1.2},
    {"dbg_watch_3_mode_h", "dbg_watch_3_mode_o", 1.1},
    {"hw_reported_write", "fprintf_record", 0},
    {"hw_same_value_write", "fprintf_record", 0},
    {"startup_monitor", "startup_plain", 1.1},
    {"startup_init", "startup_plain", 1.1},
};

static int print_ratios(std::ostream &out, const std::map<std::string, result> &results) {
  int missed = 0;
  char line[200];
  out << "\nRatios of medians (real time per checkpoint), this run:\n";
  std::snprintf(line, sizeof line, "%-34s %-16s %9s %9s %7s %8s  %s\n", "row", "divided by",
                "row ns", "base ns", "ratio", "target", "");
  out << line;
  for (const target &t : targets) {
    auto row = results.find(t.row), base = results.find(t.base);
    if (row == results.end() || base == results.end() || base->second.ns <= 0) continue;
    double ratio = row->second.ns / base->second.ns;
    char most[16] = "-";
    const char *verdict = "";
    if (t.most > 0) {
      std::snprintf(most, sizeof most, "<= %.1f", t.most);
      verdict = ratio <= t.most ? "met" : "NOT MET";
      if (ratio > t.most) missed++;
    }
    std::snprintf(line, sizeof line, "%-34s %-16s %9.2f %9.2f %7.2f %8s  %s\n", t.row, t.base,
                  row->second.ns, base->second.ns, ratio, most, verdict);
    out << line;
  }
  auto watch = results.find("dbg_watch_all_3");
  if (watch != results.end() && watch->second.syscalls >= 0) {
    bool met = watch->second.syscalls <= 1.0;
    if (!met) missed++;
    std::snprintf(line, sizeof line, "%-34s %-16s %9.2f %9s %7.2f %8s  %s\n", "dbg_watch_all_3",
                  "system calls", watch->second.ns, "", watch->second.syscalls, "<= 1.0",
                  met ? "met" : "NOT MET");
    out << line;
  }
  auto publish = results.find("publish_10000_sites");
  if (publish != results.end()) {
    double ms = publish->second.ns / 1e6;
    bool met = ms <= 1.0;
    if (!met) missed++;
    std::snprintf(line, sizeof line, "%-34s %-16s %9.3f %9s %7s %8s  %s\n", "publish_10000_sites",
                  "ms, absolute", ms, "", "", "<= 1 ms", met ? "met" : "NOT MET");
    out << line;
  }
  out << (missed ? "Targets missed: " + std::to_string(missed) + "\n" : "Every target met.\n");
  return missed;
}

// ===== Main =====

static void remove_work_dir() {
  if (work_dir.empty()) return;
  const char *names[] = {"raw.dat", "TRACE.DAT", "spdlog_filtered.log", "spdlog_file.log"};
  for (const char *name : names) unlink((work_dir + "/" + name).c_str());
  rmdir(work_dir.c_str());
}

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The report keeps the original standard output; the monitor gets
  // /dev/null as its console and a pipe as its operator.
  int report_fd;
  if (!bench_console("monitor-bench", &report_fd, &cmd_fd, &work_dir)) return 1;

  {
    fd_buf buf(report_fd);
    std::ostream out(&buf);
    ratio_reporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(out, reporter.results);
    out.flush();
  }
  remove_work_dir();
  benchmark::Shutdown();
  std::fflush(stdout);
  return 0;
}
