// SPDX-License-Identifier: MIT
// journal_bench.cpp -- what a record costs in trace mode J, beside fprintf of
// the same text to a file and beside sd_journal_send of the same fields
// called directly.  It needs a journald listening at
// /run/systemd/journal/socket: `make bench` runs it inside a private mount
// namespace with a journald of its own (scripts/private-journal.sh).
//
// The monitor is configured through its command loop, from a pipe that is
// standard input, as in bench.cpp; standard output goes to /dev/null.
#include <monitor/dbg.h>

#include <benchmark/benchmark.h>

#include "report.h"
#include <systemd/sd-journal.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "monitor.h"   // stdin_ended
#include "settings.h"  // dbg_trc_mode
#include "threads.h"  // thread_id

using namespace monitor;

static int cmd_fd = -1;        // write end of the pipe that is standard input
static std::string work_dir;   // scratch folder for the file row

static const char label[] = "2_dist";

static bool journal_listening() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// ===== The peers =====

// The record's text with fprintf into a file (the C library's buffering).
static void fprintf_file(benchmark::State &state) {
  std::string path = work_dir + "/fprintf.log";
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) {
    state.SkipWithError("cannot open the file");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    std::fprintf(f, "\n%s recent = %d   newlabel = %d ", label, i, i + 1);
    i++;
  }
  std::fclose(f);
  unlink(path.c_str());
}

// The same entry as mode J makes, sent by the program itself: sd_journal_send
// formats each field with printf and sends them in one datagram.
static void journal_send_direct(benchmark::State &state) {
  if (!journal_listening()) {
    state.SkipWithError("no journal socket");
    return;
  }
  int i = 0;
  int tid = thread_id();
  for (auto _ : state) {
    sd_journal_send("MESSAGE=%s recent = %d   newlabel = %d ", label, i, i + 1, "PRIORITY=7",
                    "MONITOR_LABEL=%s", label, "MONITOR_LEVEL=%d", 4, "TID=%d", tid,
                    "SYSLOG_IDENTIFIER=%s", program_invocation_short_name, nullptr);
    i++;
  }
}

// ===== The monitor =====

static void dbg_journal_record(benchmark::State &state) {
  std::string text = "LEVEL 5\nTRCMD J\nGO\n";
  if (write(cmd_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the commands");
    return;
  }
  dbg_init();
  if (stdin_ended || dbg_trc_mode != mode_journal) {
    state.SkipWithError("TRCMD J refused: no journal");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    dbg(label, 4, "recent = %d   newlabel = %d ", i, i + 1);
    i++;
  }
  if (stdin_ended) state.SkipWithError("a checkpoint stopped");
}

BENCHMARK(fprintf_file);
BENCHMARK(journal_send_direct);
BENCHMARK(dbg_journal_record);

// ===== Reporting =====

// The console table as usual, then the ratios of the medians.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> ns;  // median real time per iteration

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (!kept_run(run)) continue;
      ns[run.run_name.function_name] = in_ns(run.GetAdjustedRealTime(), run.time_unit);
    }
  }
};

static void print_ratios(std::ostream &out, const std::map<std::string, double> &ns) {
  static const char *const bases[] = {"fprintf_file", "journal_send_direct"};
  auto row = ns.find("dbg_journal_record");
  if (row == ns.end()) {
    out << "\nNo journal record measured.\n";
    return;
  }
  out << "\nA record in trace mode J, this run (medians of real time):\n";
  char line[160];
  for (const char *b : bases) {
    auto base = ns.find(b);
    if (base == ns.end() || base->second <= 0) continue;
    std::snprintf(line, sizeof line, "%-20s / %-20s %9.1f ns / %9.1f ns = %6.2f\n",
                  "dbg_journal_record", b, row->second, base->second, row->second / base->second);
    out << line;
  }
}

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int report_fd;
  if (!bench_console("monitor-jbench", &report_fd, &cmd_fd, &work_dir)) return 1;
  {
    fd_buf buf(report_fd);
    std::ostream out(&buf);
    ratio_reporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(out, reporter.ns);
    out.flush();
  }
  close(report_fd);
  rmdir(work_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
