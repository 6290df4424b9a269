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

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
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
// Mode B's rows: the records made and those the file holds, and the
// processor time of the flushing thread, per thread count.
struct kept_tally {
  long made = 0, written = 0;
  double flusher_ns = 0;
};
static std::map<int, kept_tally> kept_tallies;
static std::atomic<long> kept_made;
static std::atomic<bool> kept_row;
static double flusher_at_setup;

// The processor time (ns) of the monitor's flushing threads so far, from
// the kernel's scheduler statistics of each.
static double flusher_cpu_ns() {
  double ns = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string task = std::string("/proc/self/task/") + e->d_name;
    char comm[32] = {};
    FILE *f = std::fopen((task + "/comm").c_str(), "r");
    if (!f) continue;
    bool flusher = std::fgets(comm, sizeof comm, f) && std::strncmp(comm, "monitor-flush", 13) == 0;
    std::fclose(f);
    if (!flusher || !(f = std::fopen((task + "/schedstat").c_str(), "r"))) continue;
    unsigned long long run = 0;
    if (std::fscanf(f, "%llu", &run) == 1) ns += static_cast<double>(run);
    std::fclose(f);
  }
  closedir(d);
  return ns;
}

static void setup_kept(const benchmark::State &) {
  unlink(path_of("kept.log").c_str());
  configure("LEVEL 5\nTRCMD B " + path_of("kept.log") + "\n");
  kept_made = 0;
  kept_row = true;
  flusher_at_setup = flusher_cpu_ns();
}

// The records in the file once TRCMD has closed it.
static long records_in(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  long n = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "2_dist ", 7) == 0) n++;
  std::fclose(f);
  return n;
}

static void teardown_kept(const benchmark::State &state) {
  double flusher = flusher_cpu_ns() - flusher_at_setup;
  kept_row = false;
  configure("TRCMD O\n");
  kept_tally &t = kept_tallies[state.threads()];
  t.made += kept_made.load();
  t.written += records_in(path_of("kept.log"));
  t.flusher_ns += flusher;
}
// The defaults: a checkpoint at level 4 is silent.
static void setup_quiet(const benchmark::State &) { configure(""); }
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
  if (kept_row) kept_made += static_cast<long>(state.iterations());
}

// Mode B, records in bursts that the buffers hold (16, a quarter of the
// default ring, short of the half at which a writer rings the flushing
// thread's bell), each followed by a pause (not timed) in which the
// flushing thread takes them: what the calling thread pays while the
// flushing thread keeps up.  The time is per record.
constexpr int burst = 16;

static void kept_burst(benchmark::State &state) {
  int i = 0;
  const timespec pause = {0, 200'000};
  for (auto _ : state) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int k = 0; k < burst; k++, i++) dbg("2_dist", 4, rec_fmt, i, i + 1);
    clock_gettime(CLOCK_MONOTONIC, &b);
    state.SetIterationTime(((b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9) / burst);
    nanosleep(&pause, nullptr);
  }
  if (kept_row) kept_made += static_cast<long>(state.iterations()) * burst;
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

// ===== A small server =====
// 8 threads each serve one client over a Unix stream socket: a request of
// 64 bytes in, an answer of 64 bytes out; the server records every request
// (the row's trace mode), or, in the row without the monitor, makes no
// call at all.  Requests per second of all 8 together.

constexpr int server_threads = 8;
constexpr int requests_per_client = 20000;

static void serve(int fd, int t, bool record) {
  char buf[64];
  for (int n = 0; n < requests_per_client; n++) {
    if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
    if (record) dbg("request", 4, "request %d of client %d: %.8s", n, t, buf);
    buf[0] ^= 1;
    if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
  }
}

static void ask(int fd) {
  char buf[64];
  std::memset(buf, 'q', sizeof buf);
  for (int n = 0; n < requests_per_client; n++) {
    if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
    if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
  }
}

static void server(benchmark::State &state, bool record) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    int fds[server_threads][2];
    for (auto &p : fds)
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) state.SkipWithError("socketpair");
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int t = 0; t < server_threads; t++) {
      threads.emplace_back(serve, fds[t][0], t, record);
      threads.emplace_back(ask, fds[t][1]);
    }
    for (auto &th : threads) th.join();
    clock_gettime(CLOCK_MONOTONIC, &b);
    for (auto &p : fds) close(p[0]), close(p[1]);
    double s = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
    state.counters["requests_per_s"] = server_threads * requests_per_client / s;
  }
}
static void server_no_monitor(benchmark::State &state) { server(state, false); }
static void server_recording(benchmark::State &state) { server(state, true); }

static void thread_counts(benchmark::internal::Benchmark *b) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int n : {1, 4, 15}) b->Threads(n < cores ? n : (cores > 0 ? cores : 1));
  b->UseRealTime();
}

BENCHMARK(floor_call)->Apply(thread_counts);
BENCHMARK(fprintf_file);
BENCHMARK(record)->Name("ring_record")->Setup(setup_ring)->Teardown(teardown_quiet)->Apply(thread_counts);
BENCHMARK(record)->Name("ring_record_stamp_b")->Setup(setup_ring_stamp)->Teardown(teardown_quiet);
BENCHMARK(record)->Name("kept_record")->Setup(setup_kept)->Teardown(teardown_kept)->Apply(thread_counts);
BENCHMARK(kept_burst)->Setup(setup_kept)->Teardown(teardown_kept)->UseManualTime()->Iterations(5000);
// The same bursts and pauses in mode R, whose buffers nobody reads: what a
// burst after a pause costs without the hand-over to the flushing thread.
BENCHMARK(kept_burst)->Name("ring_burst")->Setup(setup_ring)->Teardown(teardown_quiet)->UseManualTime()->Iterations(5000);
BENCHMARK(record)->Name("console_record")->Setup(setup_console)->Teardown(teardown_quiet);
BENCHMARK(ring_latency)->Setup(setup_ring)->Teardown(teardown_quiet)->Iterations(1);
#ifdef BENCH_HAVE_LTTNG
BENCHMARK(lttng_record)->Apply(thread_counts);
#endif
BENCHMARK(server_no_monitor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(server_recording)->Name("server_silent")->Setup(setup_quiet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(server_recording)->Name("server_ring")->Setup(setup_ring)->Teardown(teardown_quiet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(server_recording)->Name("server_kept")->Setup(setup_kept)->Teardown(teardown_quiet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
                         {"kept_burst", 0.2}, {"ring_burst", 0},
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
  if (!kept_tallies.empty()) {
    std::fprintf(out, "\nMode B, every run of its rows together (records made, in the file, lost; the flushing thread's processor time per record):\n");
    for (const auto &[n, t] : kept_tallies)
      std::fprintf(out, "kept_record %2d threads  made %11ld  written %11ld  lost %ld  flusher %.1f ns/record\n",
                   n, t.made, t.written, t.made - t.written, t.written ? t.flusher_ns / t.written : 0.0);
  }
  double base_rps = 0;
  std::fprintf(out, "\nA server of 8 threads recording every request (requests/s):\n");
  for (const char *row : {"server_no_monitor", "server_silent", "server_ring", "server_kept"}) {
    auto a = R.find(row);
    if (a == R.end() || a->second.empty()) continue;
    double rps = a->second.begin()->second.counters["requests_per_s"];
    if (!base_rps) base_rps = rps;
    std::fprintf(out, "%-18s %12.4g  %5.2f of no monitor\n", row, rps, base_rps > 0 ? rps / base_rps : 0);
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
