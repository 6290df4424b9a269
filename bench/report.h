// SPDX-License-Identifier: MIT
// report.h -- what the benchmarks share: the runs a reporter keeps (the
// median of repeated runs, or a single run), times in nanoseconds, the
// report written to the original standard output, and a monitor whose
// console is /dev/null and whose operator is a pipe the benchmark writes.
#ifndef BENCH_REPORT_H
#define BENCH_REPORT_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <streambuf>
#include <string>

// A run that a reporter keeps: the median of repeated runs, or a single run.
inline bool kept_run(const benchmark::BenchmarkReporter::Run &run) {
  using Run = benchmark::BenchmarkReporter::Run;
  if (run.error_occurred) return false;
  bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
  bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
  return median || single;
}

// A time in the run's unit, in nanoseconds.
inline double in_ns(double t, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond: return t * 1e9;
    case benchmark::kMillisecond: return t * 1e6;
    case benchmark::kMicrosecond: return t * 1e3;
    default: return t;
  }
}

// A stream buffer that writes to a file descriptor (the report's own).
class fd_buf : public std::streambuf {
 public:
  explicit fd_buf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  ~fd_buf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    for (char *p = pbase(); p < pptr();) {
      ssize_t n = write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
    }
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }

 private:
  int fd_;
  char buf_[4096];
};

// Makes /dev/null standard output and a pipe standard input (non-blocking,
// so that an unexpected stop finds it empty instead of waiting for ever),
// and a fresh folder under $TMPDIR named after `name`.  Gives the
// descriptor of the original standard output, the pipe's writing end and
// the folder; false (after perror) when any of them cannot be had.
inline bool bench_console(const char *name, int *report_fd, int *cmd_fd, std::string *dir) {
  *report_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  int cmd_pipe[2];
  if (*report_fd < 0 || null_fd < 0 || pipe(cmd_pipe) != 0) {
    std::perror(name);
    return false;
  }
  dup2(null_fd, 1);
  close(null_fd);
  dup2(cmd_pipe[0], 0);
  close(cmd_pipe[0]);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  *cmd_fd = cmd_pipe[1];
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror(name);
    return false;
  }
  *dir = templ;
  return true;
}

#endif  // BENCH_REPORT_H
