// SPDX-License-Identifier: MIT
// console_helpers.h -- what the console tests share: hosts started with
// their streams on given descriptors or on a pseudo-terminal, a socket
// peer of the suite's own, a host that waits at its checkpoints, and the
// screen's text at an editing terminal.
#ifndef TESTS_CONSOLE_HELPERS_H
#define TESTS_CONSOLE_HELPERS_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "harness.h"
#include "text.h"

namespace console_tests {

inline const std::string result_line = "Distance from s to t: 18\n";

inline long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

inline void pause_ms(int ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// The child's side of a spawn: the console variables as given, the rest of
// the environment as the test's own.
[[noreturn]] inline void exec_with(const std::vector<std::string> &argv,
                            const std::vector<std::string> &env) {
  unsetenv("DBG_CONSOLE");
  unsetenv("DBG_COMMANDS");
  setenv("TERM", "dumb", 1);  // plain lines at a terminal, unless a test asks for a type
  signal(SIGINT, SIG_DFL);    // as a program started at a terminal has it (not a background job)
  for (const std::string &e : env) putenv(strdup(e.c_str()));
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// A host started with its standard streams on the given descriptors (-1:
// closed), in a session of its own when `new_session` (so with no
// controlling terminal), in the folder cwd when one is given.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int in,
            int out, int err, bool new_session = false, const std::string &cwd = "") {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (new_session) setsid();
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int fds[3] = {in, out, err};
    for (int i = 0; i < 3; i++) {
      if (fds[i] < 0) close(i);
      else if (fds[i] != i) dup2(fds[i], i);
    }
    exec_with(argv, env);
  }
  return pid;
}

// Waits for the process to end: its exit value, or 128 + signal number.
inline int wait_exit(pid_t pid, int timeout_s = 30) {
  long end = now_ms() + timeout_s * 1000L;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (now_ms() > end) {
      ADD_FAILURE() << "process " << pid << " did not end";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    pause_ms(5);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything on fd until its end.
inline std::string drain(int fd, int timeout_s = 30) {
  std::string text;
  long end = now_ms() + timeout_s * 1000L;
  char buf[65536];
  while (now_ms() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no end of output; got: " << text;
  return text;
}

// Reads fd into `buffered` up to the first `end` and takes the text up to
// it (with it) out of `buffered`; all of it when fd ends first.
inline std::string read_up_to(int fd, std::string &buffered, const std::string &end, int timeout_s,
                       bool *ended) {
  long stop = now_ms() + timeout_s * 1000L;
  char buf[4096];
  std::size_t at;
  while ((at = buffered.find(end)) == std::string::npos) {
    if (now_ms() > stop) {
      ADD_FAILURE() << "no " << end << " after: " << buffered;
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    if (fd < 0) break;
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    buffered.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t len = at == std::string::npos ? buffered.size() : at + end.size();
  std::string text = buffered.substr(0, len);
  buffered.erase(0, len);
  return text;
}

// A connection to a socket console, read up to a text that the test expects
// next.
class peer {
 public:
  // Connects, trying again until the host has made the socket.
  explicit peer(const std::string &path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    long end = now_ms() + 30000;
    while (now_ms() < end) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return;
      close(fd_);
      fd_ = -1;
      pause_ms(5);
    }
    ADD_FAILURE() << "cannot connect to " << path;
  }
  ~peer() { hang_up(); }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string &text) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads up to the next `end` and returns the text up to it (with it); what
  // came after it is kept for the next call.  Stops early at the end of the
  // connection.
  std::string until(const std::string &end, int timeout_s = 30) {
    return read_up_to(fd_, buffered_, end, timeout_s, &ended_);
  }
  // Everything until the monitor closes the connection.
  std::string rest() {
    std::string text = buffered_ + drain(fd_);
    buffered_.clear();
    ended_ = true;
    return text;
  }
  bool ended() const { return ended_; }
  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string buffered_;
};

// The socket descriptors a process holds.
inline int sockets_of(pid_t pid) {
  int n = 0;
  for (int fd = 0; fd < 1024; fd++) {
    char link[64], target[128];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    ssize_t k = readlink(link, target, sizeof target - 1);
    if (k <= 0) continue;
    target[k] = '\0';
    if (std::strncmp(target, "socket:", 7) == 0) n++;
  }
  return n;
}

// Waits until the host holds `n` sockets (the listener and the operator's).
inline void wait_sockets(pid_t pid, int n) {
  long end = now_ms() + 30000;
  while (sockets_of(pid) != n && now_ms() < end) pause_ms(2);
  EXPECT_EQ(sockets_of(pid), n);
}

inline std::string status_text(const std::string &label) {
  std::string zero(2 * sizeof(void *), '0');
  return "\nSTOPPED AT: " + label + "  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *" +
         "\nNOW WATCHING: 1=" + zero + " 2=" + zero + " 3=" + zero +
         "\nMODES: watch = O, stack check = O, trace = C" +
         "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0";
}

// A host waiting at checkpoint "tick" until a file appears, with a socket
// console.
class waiting_host {
 public:
  explicit waiting_host(const scratch_dir &dir, const std::string &sock_name = "s")
      : sock(dir.file(sock_name)), stop_file(dir.file("stop")) {
    int null = open("/dev/null", O_RDWR);
    err_ = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = spawn({CONSOLE_HOST_PATH, "wait", stop_file}, {"DBG_CONSOLE=unix:" + sock}, null, null,
                err_);
    close(null);
  }
  ~waiting_host() {
    if (pid > 0) finish();
    close(err_);
  }
  int finish() {
    write_file(stop_file, "");
    int status = wait_exit(pid);
    pid = -1;
    return status;
  }
  std::string sock, stop_file;
  pid_t pid = -1;

 private:
  int err_ = -1;
};



// A host on a pseudo-terminal: the terminal is its controlling one; its
// standard streams are the terminal too, or the given descriptors.
class on_pty {
 public:
  // `as_usual`: the terminal modes and keys a new terminal has, with echo
  // and "\r\n" for "\n" (for line editing); else lines without echo.
  on_pty(const std::vector<std::string> &argv, const std::vector<std::string> &env, int in = -1,
         int out = -1, bool as_usual = false) {
    termios t = {};
    t.c_iflag = ICRNL;
    t.c_oflag = 0;  // no "\r\n" for "\n": the transcript is the monitor's own bytes
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ICANON | ISIG;  // lines, and Ctrl-C as SIGINT; no echo
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;  // Ctrl-backslash
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    std::fflush(nullptr);
    pid = forkpty(&master, nullptr, as_usual ? nullptr : &t, nullptr);
    if (pid == 0) {
      if (in >= 0) dup2(in, 0);
      if (out >= 0) dup2(out, 1);
      exec_with(argv, env);
    }
  }
  ~on_pty() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_exit(pid);
    }
    close(master);
  }
  void type(const std::string &text) {
    if (write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "cannot type";
  }
  // Reads the screen up to the next `end` (with it).
  std::string until(const std::string &end, int timeout_s = 30) {
    return read_up_to(master, buffered, end, timeout_s, nullptr);
  }
  std::string buffered;
  int finish() {
    int status = wait_exit(pid);
    pid = -1;
    return status;
  }
  int master = -1;
  pid_t pid = -1;
};

// The screen's text without carriage returns.
inline std::string plain(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// A host at a terminal that the editor knows, its history in dir.
struct editing_host : on_pty {
  editing_host(const std::vector<std::string> &argv, const scratch_dir &dir,
               const std::string &state = "")
      : on_pty(argv, {"TERM=xterm", "XDG_STATE_HOME=" + (state.empty() ? dir.path() : state)}, -1,
               -1, true) {
    until(prompt);
    ready();
  }
  // Waits for the editor to show the prompt again from the start of the
  // line: from then on, keys reach the editor (before, the terminal would
  // take and echo a line itself).
  void ready(const std::string &prompt_text = "DBG>> ") {
    until("\r" + prompt_text);
    wait_for_editor();
  }
  // Waits until the terminal no longer takes lines itself: the editor has it.
  void wait_for_editor() {
    if (slave < 0) slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    long end = now_ms() + 30000;
    while (now_ms() < end && tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON)) pause_ms(1);
    EXPECT_FALSE(t.c_lflag & ICANON);
  }
  ~editing_host() {
    if (slave >= 0) close(slave);
  }
  int slave = -1;
  // Types keys that end a line and returns the answer, up to the next prompt,
  // which is then ready for keys.
  std::string line(const std::string &keys) {
    type(keys);
    std::string answer = plain(until(prompt));
    ready();
    return answer;
  }
};

inline const std::string init_status = "\nSTOPPED AT: init  skip count =0";

// A host's run to its end: what it wrote on its standard output and error.
struct run_output {
  std::string out, err;
  int status;
};

// Runs a host with standard input from `in` (closed here) and the given
// environment, in a session of its own when `new_session`.
inline run_output run_on(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         int in, bool new_session = false) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    if (in >= 0) close(in);
    return {"", "", -1};
  }
  pid_t pid = spawn(argv, env, in, out[1], err[1], new_session);
  if (in >= 0) close(in);
  close(out[1]);
  close(err[1]);
  run_output r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  r.status = wait_exit(pid);
  close(out[0]);
  close(err[0]);
  return r;
}

}  // namespace console_tests

#endif  // TESTS_CONSOLE_HELPERS_H
