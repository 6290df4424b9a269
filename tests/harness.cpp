// harness.cpp -- process and file helpers for the end-to-end tests.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Forks the program with pipes on its standard input and output, then feeds and drains them from
// one poll loop until output ends; standard error stays the test's own.
run_result run_program(const std::string &program, const std::string &input,
                       const std::string &cwd, int timeout_s) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {"", -1};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    // _exit skips the exit handlers and stdio buffers inherited from the test process; 126 means
    // chdir failed, 127 that exec did.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // While the parent held a write end of the output pipe, its read could never see end of file.
  close(in[0]);
  close(out[1]);
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the tests; the setting stays process-wide.
  signal(SIGPIPE, SIG_IGN);
  std::string result;
  std::size_t sent = 0;
  bool in_open = true;
  if (input.empty()) {
    close(in[1]);
    in_open = false;
  }
  time_t deadline = time(nullptr) + timeout_s;
  for (;;) {
    // poll skips a negative descriptor, so finished input no longer wakes the loop.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in_open ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << program << " ran longer than " << timeout_s << " s";
      break;
    }
    if (in_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing the pipe is what gives the child end of file.
      if (n < 0 || sent == input.size()) {
        close(in[1]);
        in_open = false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      result.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (in_open) close(in[1]);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed at the deadline by SIGKILL (9) yields 137.
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return {result, status};
}

scratch_dir::scratch_dir() {
  char templ[] = "/tmp/monitor-test-XXXXXX";
  const char *made = mkdtemp(templ);
  if (!made) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = made ? made : "/tmp";
}

// Owner permissions come back first, since a folder left read-only could not be emptied; ec keeps
// the destructor from throwing.
scratch_dir::~scratch_dir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "".
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// With "k=5;", "=" and ";", a moves from 1 to 2, b is 3, and the result is "5".
std::string between(const std::string &text, const std::string &before, const std::string &after) {
  std::size_t a = text.find(before);
  if (a == std::string::npos) return "";
  a += before.size();
  std::size_t b = text.find(after, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}
