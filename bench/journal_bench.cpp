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

#include "monitor.h"  // dbg_input_ended, dbg_trc_mode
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
  if (dbg_input_ended || dbg_trc_mode != mode_journal) {
    state.SkipWithError("TRCMD J refused: no journal");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    dbg(label, 4, "recent = %d   newlabel = %d ", i, i + 1);
    i++;
  }
  if (dbg_input_ended) state.SkipWithError("a checkpoint stopped");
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
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      double unit = run.time_unit == benchmark::kMicrosecond   ? 1e3
                    : run.time_unit == benchmark::kMillisecond ? 1e6
                    : run.time_unit == benchmark::kSecond      ? 1e9
                                                               : 1;
      ns[run.run_name.function_name] = run.GetAdjustedRealTime() * unit;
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
  int report_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  int cmd_pipe[2];
  if (report_fd < 0 || null_fd < 0 || pipe(cmd_pipe) != 0) {
    std::perror("monitor_journal_bench");
    return 1;
  }
  dup2(null_fd, 1);
  close(null_fd);
  dup2(cmd_pipe[0], 0);
  close(cmd_pipe[0]);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  cmd_fd = cmd_pipe[1];
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/monitor-jbench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("monitor_journal_bench: mkdtemp");
    return 1;
  }
  work_dir = templ;
  FILE *report = fdopen(report_fd, "w");
  {
    // The report's stream: the original standard output.
    struct fd_out : std::streambuf {
      FILE *f;
      explicit fd_out(FILE *file) : f(file) {}
      int_type overflow(int_type c) override {
        return c == traits_type::eof() ? 0 : std::fputc(c, f);
      }
      std::streamsize xsputn(const char *s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), f));
      }
    } buf(report);
    std::ostream out(&buf);
    ratio_reporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(out, reporter.ns);
    out.flush();
  }
  std::fclose(report);
  rmdir(work_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
