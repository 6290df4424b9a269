// SPDX-License-Identifier: MIT
// harness.cpp -- process and file helpers for the end-to-end tests.
#include "harness.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts program in folder cwd with pipes as its standard input and output;
// *to_child and *from_child get our ends (the input end non-blocking, since a
// blocking write of a long input would wait for the program to read while the
// program waits for us to read its output).  Returns the pid, or -1.
static pid_t spawn(const std::string &program, const std::string &cwd, int *to_child,
                   int *from_child) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  // A write to a program that has already ended must fail with EPIPE here, not kill the test
  // process. An ignored signal stays ignored across execl, so the program starts with SIGPIPE
  // ignored too.
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must not keep in[1]: while it held a write end of its own input, it would never
    // see the end of that input.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit, unlike exit, does not flush the stdio buffers copied
    // from the test process, whose text would otherwise come out twice.
    _exit(127);
  }
  close(in[0]);
  // While our copy of the write end stayed open, reading the output would never reach its end,
  // even after the program had gone.
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  *to_child = in[1];
  *from_child = out[0];
  return pid;
}

run_result run_program(const std::string &program, const std::string &input,
                       const std::string &cwd, int timeout_s) {
  int to_child, from_child;
  pid_t pid = spawn(program, cwd, &to_child, &from_child);
  if (pid < 0) return {"", -1};
  std::string result;
  std::size_t sent = 0;
  bool in_open = true;
  if (input.empty()) {
    close(to_child);
    in_open = false;
  }
  time_t deadline = time(nullptr) + timeout_s;
  for (;;) {
    // poll skips a negative descriptor, so a closed input drops out while the output stays at
    // index 0. revents starts at zero, so a poll cut short by a signal leads to no read or write
    // below.
    pollfd fds[2] = {{from_child, POLLIN, 0}, {in_open ? to_child : -1, POLLOUT, 0}};
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << program << " ran longer than " << timeout_s << " s";
      break;
    }
    // POLLERR means that the program no longer reads. The write then fails and the input is closed
    // below; left open, it would make every later poll return at once.
    if (in_open && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(to_child, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // After EAGAIN or EINTR, sent is unchanged and the same bytes are offered again next time
      // round. Other errors end only the input: the output is still read to its end.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(to_child);
        in_open = false;
      }
    }
    // POLLHUP can come with data still in the pipe, so the loop ends when read returns 0, not at
    // the hang-up.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(from_child, buf, sizeof buf);
      if (n <= 0) break;
      result.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Closed before waitpid, since a program that has closed its output may still be reading, and
  // would not end without an end of input.
  if (in_open) close(to_child);
  close(from_child);
  int st = 0;
  waitpid(pid, &st, 0);
  // Death by SIGKILL (9) gives 137, for example.
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return {result, status};
}

scratch_dir::scratch_dir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char templ[] = "/tmp/monitor-test-XXXXXX";
  const char *made = mkdtemp(templ);
  if (!made) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = made ? made : "/tmp";
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  // A test may have taken permissions away from the folder, and its entries cannot be removed
  // without them. Errors go to ec, so the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", just as an empty one does.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool cut_at_page_by_kill(std::string &text) {
  long page = sysconf(_SC_PAGESIZE);
  if (text.empty() || text.back() == '\n' || page <= 0 || text.size() % static_cast<std::size_t>(page) != 0)
    return false;
  // With 4096-byte pages, a text of 8192 bytes whose last newline is at index 8000 keeps its first
  // 8001 bytes. Without any newline, nothing is kept.
  std::size_t last = text.rfind('\n');
  text.erase(last == std::string::npos ? 0 : last + 1);
  return true;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Two markers with nothing between them also give "". In "x=12;" with "x=" and ";", a becomes 2
// and b is 4, which gives "12".
std::string between(const std::string &text, const std::string &before, const std::string &after) {
  std::size_t a = text.find(before);
  if (a == std::string::npos) return "";
  a += before.size();
  std::size_t b = text.find(after, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// ===== Interactive sessions =====

session::session(const std::string &program, const std::string &cwd) {
  int to_child, from_child;
  pid_t pid = spawn(program, cwd, &to_child, &from_child);
  // On failure the members keep their -1, which the other methods test before they use the pipes.
  if (pid < 0) return;
  pid_ = pid;
  in_ = to_child;
  out_ = from_child;
}

session::~session() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // The test on pid_ matters: kill with -1 would signal every process that the user may signal.
  // After finish() it is -1 and nothing is left to do.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// True means only that the output has not ended: a timeout or an interrupted poll adds nothing to
// all_, so callers keep a deadline of their own.
bool session::read_some(int timeout_ms) {
  pollfd fd = {out_, POLLIN, 0};
  int r = poll(&fd, 1, timeout_ms);
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  char buf[65536];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  all_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string session::until_prompt(int timeout_s) {
  // Output that send() took in while typing lies before start, so it appears in transcript() but
  // not in this result.
  std::size_t start = all_.size();
  time_t deadline = time(nullptr) + timeout_s;
  while (out_ >= 0) {
    // Only a prompt at the very end counts; one followed by more output does not stop the reading.
    if (all_.size() > start && all_.size() - start >= prompt.size() &&
        all_.compare(all_.size() - prompt.size(), prompt.size(), prompt) == 0)
      break;
    if (time(nullptr) > deadline) {
      ADD_FAILURE() << "no prompt within " << timeout_s << " s; output so far:\n"
                    << all_.substr(start);
      break;
    }
    if (!read_some(200)) break;
  }
  return all_.substr(start);
}

void session::send(const std::string &line) {
  // The program's output is read meanwhile, so that a program that writes
  // much before it reads on never waits for us while we wait for it.
  std::string text = line + "\n";
  std::size_t sent = 0;
  time_t deadline = time(nullptr) + 20;
  while (in_ >= 0 && sent < text.size()) {
    pollfd fds[2] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}};
    if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
    if (time(nullptr) > deadline) {
      ADD_FAILURE() << "cannot type \"" << line << "\": the program reads no input";
      return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) all_.append(buf, static_cast<std::size_t>(n));
    }
    // Only output was ready, or nothing was: go back to poll rather than try the write.
    if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    ssize_t n = write(in_, text.data() + sent, text.size() - sent);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot type \"" << line << "\": " << std::strerror(errno);
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

int session::finish(int timeout_s) {
  // The end of input comes first, then the output is read until it ends, and only then is the
  // process waited for: a program blocked on a full pipe would never exit.
  if (in_ >= 0) close(in_);
  in_ = -1;
  time_t deadline = time(nullptr) + timeout_s;
  while (out_ >= 0 && read_some(200)) {
    if (time(nullptr) > deadline) {
      ADD_FAILURE() << "program did not end within " << timeout_s << " s";
      kill(pid_, SIGKILL);
      break;
    }
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  int st = 0;
  if (pid_ > 0) waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
