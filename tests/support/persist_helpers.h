// SPDX-License-Identifier: MIT
// persist_helpers.h -- what the status-file and trace-file tests share: the
// monitor run inside the test process (scripted standard input, captured
// standard output, a host of the test's own), the texts the monitor writes
// about its files, and a few file-system looks.
#ifndef TESTS_PERSIST_HELPERS_H
#define TESTS_PERSIST_HELPERS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "inproc.h"
#include "monitor.h"
#include "checkpoint.h"
#include "fileio.h"
#include "tracefile.h"

using namespace monitor;

namespace persist {

// Runs dbg_init() with `input` as the whole of standard input, then `host`
// (the test's own checkpoints, run as the host would after GO), and returns
// everything written to standard output meanwhile.  `host` must not use
// gtest assertions: their messages would land in the captured output.
inline std::string run_monitor(const std::string &input, const std::function<void()> &host = {}) {
  // What dbg_init leaves as it is, set as a fresh process has it.
  if (trc_stream) std::fclose(trc_stream);
  trc_stream = nullptr;
  for (int i = 0; i < 3; i++) watch_old(i) = 0;
  auto run = [](void *ctx) {
    dbg_init();
    const auto &h = *static_cast<const std::function<void()> *>(ctx);
    if (h) h();
  };
  std::string out = run_scripted(input, run, const_cast<std::function<void()> *>(&host));
  io_fail_at(0, false);
  return out;
}

// A whole file descriptor's contents from its start.
inline std::string slurp(int fd) {
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

using ::addr;  // an address as the monitor prints it

inline const std::string prompt = "\nDBG>> ";

// n prompts in a row (commands that write nothing).
inline std::string prompts(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += prompt;
  return s;
}

inline const std::string driver_end = "Distance from s to t: 18\n";

// The status file that SAVE writes right after dbg_init.
inline std::string default_status() {
  std::string z = addr(nullptr) + "\n";
  return "0\n0\n0\n1\n0\n0\n0\n" + z + z + z + "0\n0\n0\n" + std::string(10, '\n') + "*\n" +
         std::string(9, '\n');
}

// A status file from its parts: the seven integers, the three addresses (as
// written), the three remembered values, and the stop and trace lines.
struct status_lines {
  std::vector<std::string> ints{"0", "0", "0", "1", "0", "0", "0"};
  std::vector<std::string> addrs{addr(nullptr), addr(nullptr), addr(nullptr)};
  std::vector<std::string> olds{"0", "0", "0"};
  std::vector<std::string> stops = std::vector<std::string>(10);
  std::vector<std::string> traces{"*", "", "", "", "", "", "", "", "", ""};

  std::string text() const {
    std::string s;
    for (const auto *part : {&ints, &addrs, &olds, &stops, &traces})
      for (const std::string &line : *part) s += line + "\n";
    return s;
  }
};

// The STAT report for the settings a test has made.
struct stat_view {
  std::string label = "init";
  int stop_skip = 0;
  std::vector<std::string> stops = std::vector<std::string>(10);
  std::vector<std::string> traces{"*", "", "", "", "", "", "", "", "", ""};
  std::string watch[3] = {addr(nullptr), addr(nullptr), addr(nullptr)};
  char watch_mode = 'O', stack_mode = 'O', trace_mode = 'C';
  int gran = 1, trace_skip = 0, level = 0;
  std::string trace_file;  // modes B, L and P: the TRACE FILE line's text

  std::string text() const {
    std::string s = "\nSTOPPED AT: " + label + "  skip count =" + std::to_string(stop_skip);
    s += "\nSTOPS AT:";
    for (int i = 0; i < 10; i++)
      if (!stops[i].empty()) s += "\n " + std::to_string(i + 1) + " " + stops[i];
    s += "\nTRACES AT:";
    for (int i = 0; i < 10; i++)
      if (!traces[i].empty()) s += "\n " + std::to_string(i + 1) + " " + traces[i];
    s += "\nNOW WATCHING: 1=" + watch[0] + " 2=" + watch[1] + " 3=" + watch[2];
    s += std::string("\nMODES: watch = ") + watch_mode + ", stack check = " + stack_mode +
         ", trace = " + trace_mode;
    if (trace_mode == 'B' || trace_mode == 'L' || trace_mode == 'P') s += "\nTRACE FILE: " + trace_file;
    s += "\nTRACE CONTROLS: gran = " + std::to_string(gran) +
         ", skip = " + std::to_string(trace_skip) + ", level = " + std::to_string(level);
    return s;
  }
};

// The names in a folder, sorted (to see that no temporary file is left).
inline std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// How many of this process's file descriptors are open on path.
inline int fds_open_on(const std::string &path) {
  std::error_code ec;
  std::filesystem::path want = std::filesystem::weakly_canonical(path, ec);
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) n++;
  }
  return n;
}

}  // namespace persist

#ifdef KEPT_HOST_PATH
// Starts the kept-file host in its "forever" way (a record every 20
// microseconds until it is killed) in folder dir, with `commands` typed at
// its first prompt and its output thrown away; its process id.
inline pid_t start_kept_host_forever(const scratch_dir &dir, const std::string &commands) {
  write_file(dir.file("in"), commands);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(dir.file("in").c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || chdir(dir.path().c_str()) != 0)
      _exit(126);
    setenv("KEPT_HOST", "forever", 1);
    execl(KEPT_HOST_PATH, KEPT_HOST_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}
#endif

#endif  // TESTS_PERSIST_HELPERS_H
