// SPDX-License-Identifier: MIT
// spawn_helpers.h -- running a host program with its standard streams set up
// by the test (a stream closed, output into a regular file, a namespace of
// its own), and waiting for another thread of the test to block in a given
// system call.
#ifndef TESTS_SPAWN_HELPERS_H
#define TESTS_SPAWN_HELPERS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

#include "harness.h"

namespace spawn {

// Runs program in cwd with standard input read from a file that holds
// `input` and standard output and error written into the files out_path and
// err_path (created empty).  `setup` runs in the child just before the exec
// (close a stream, drop privileges, mount); a setup that returns false ends
// the child with 125.  Returns the exit value, or 128 + signal number; a
// child that runs longer than timeout_s is killed.
inline int run(const std::string &program, const std::string &input, const std::string &cwd,
               const std::string &out_path, const std::string &err_path,
               const std::function<bool()> &setup = {}, int timeout_s = 30) {
  std::string in_path = out_path + ".in";
  write_file(in_path, input);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    close(in);
    close(out);
    close(err);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (setup && !setup()) _exit(125);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int st = 0;
  time_t deadline = time(nullptr) + timeout_s;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << program << " ran longer than " << timeout_s << " s";
      break;
    }
    usleep(10000);
  }
  unlink(in_path.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The system call that thread tid of this process is blocked in, or -1.
inline long blocked_in(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running") return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

// Waits until thread tid blocks in one of the system calls, or until done is
// set; false when neither happened within a generous bound (no result of a
// test depends on how long this takes).
inline bool wait_blocked(pid_t tid, std::initializer_list<long> calls,
                         const std::atomic<bool> &done) {
  for (int i = 0; i < 20000; i++) {
    if (done.load()) return true;
    long now = blocked_in(tid);
    for (long c : calls)
      if (now == c) {
        // Twice in a row, so that the thread is really asleep there.
        usleep(2000);
        if (blocked_in(tid) == c) return true;
      }
    usleep(1000);
  }
  return false;
}

}  // namespace spawn

#endif  // TESTS_SPAWN_HELPERS_H
