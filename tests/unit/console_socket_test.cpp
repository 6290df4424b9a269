// SPDX-License-Identifier: MIT
// console_socket_test.cpp -- transcripts of the socket console: a client of
// the suite's own and monitor-console, the break-in by connecting, bad
// input, peers that do not read or belong to another user, stale sockets.
#include <gtest/gtest.h>

#include "console_helpers.h"

using namespace console_tests;

namespace {

// ===== A Unix socket =====

TEST(SocketConsole, TestDriverRunsWithoutWaitingAndRemovesTheSocket) {
  scratch_dir dir;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Standard input stays open and empty: a monitor that read it would wait.
  pid_t pid = spawn({TESTDRV_PATH}, {"DBG_CONSOLE=unix:" + dir.file("s")}, in[0], out[1], 2);
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(drain(out[0]), result_line);
  EXPECT_EQ(wait_exit(pid), 0);
  close(out[0]);
  close(in[1]);
  EXPECT_FALSE(file_exists(dir.file("s")));
}

TEST(SocketConsole, ConnectingBreaksIntoTheTestDriver) {
  scratch_dir dir;
  // dbg_init waits for the writer of its DBG_COMMANDS FIFO, so that the
  // operator is connected before the driver runs.  An operator taken while
  // dbg_init's prompt is open sees nothing of it: the connection breaks in
  // at the first checkpoint.
  std::string fifo = dir.file("commands");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int null = open("/dev/null", O_RDONLY);
  pid_t pid = spawn({TESTDRV_PATH},
                    {"DBG_CONSOLE=unix:" + dir.file("s"), "DBG_COMMANDS=@" + fifo}, null, out[1], 2);
  close(null);
  close(out[1]);
  peer op(dir.file("s"));
  wait_sockets(pid, 2);
  write_file(fifo, "GO\n");
  std::string text = op.until("\nSTOPPED AT 1_init1" + prompt);
  op.send("STAT\n");
  text += op.until(prompt);
  EXPECT_EQ(text, "\nSTOPPED AT 1_init1" + prompt + status_text("1_init1") + prompt);
  op.hang_up();  // GO
  EXPECT_EQ(drain(out[0]), result_line);
  EXPECT_EQ(wait_exit(pid), 0);
  close(out[0]);
}

TEST(SocketConsole, EachConnectionBreaksInAndHangingUpResumes) {
  scratch_dir dir;
  waiting_host host(dir);
  struct stat st;
  {
    peer op(host.sock);
    ASSERT_EQ(lstat(host.sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
    op.send("STAT\nLEVEL 1\nGO\n");
    // Past the GO the host runs on and its records come to the operator.
    EXPECT_EQ(op.until(prompt + prompt), status_text("tick") + prompt + prompt);
    EXPECT_EQ(op.until("\ntick "), "\ntick ");
    // A second operator is turned away while this one is there.
    peer other(host.sock);
    EXPECT_EQ(other.rest(), "\nConsole busy\n");
  }
  // Hung up while the host ran: the next operator is taken.
  peer op(host.sock);
  std::string text = op.until("\nSTOPPED AT tick" + prompt);
  EXPECT_EQ(text.substr(text.size() - 16 - prompt.size()), "\nSTOPPED AT tick" + prompt);
  op.hang_up();
  EXPECT_EQ(host.finish(), 0);
  EXPECT_FALSE(file_exists(host.sock));
}

// With a socket console, dbg_init opens no prompt that an operator could
// answer, so what BT needs is loaded by the first checkpoint that stops (the
// break-in), before it holds the other threads: BT there names the frames.
TEST(SocketConsole, BtAtTheBreakInNamesItsFrames) {
  scratch_dir dir;
  waiting_host host(dir);
  {
    peer op(host.sock);
    EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
    op.send("BT\n");
    std::string bt = op.until(prompt);
    EXPECT_EQ(bt.rfind("\n#0 ", 0), 0u) << bt;
#ifdef MONITOR_HAS_LIBDW
    EXPECT_NE(bt.find(" in wait_for"), std::string::npos) << bt;
    EXPECT_NE(bt.find(" in main at "), std::string::npos) << bt;
#endif
    op.send("GO\n");
    op.hang_up();
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(SocketConsole, MonitorConsoleClientShowsTheSession) {
  scratch_dir dir;
  waiting_host host(dir);
  long end = now_ms() + 30000;
  while (!file_exists(host.sock) && now_ms() < end) pause_ms(5);
  write_file(dir.file("typed"), "STAT\n");
  int in = open(dir.file("typed").c_str(), O_RDONLY);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t client = spawn({MONITOR_CONSOLE_PATH, host.sock}, {}, in, out[1], 2);
  close(in);
  close(out[1]);
  // The typed lines, then the end of input: GO, and the monitor hangs up.
  EXPECT_EQ(drain(out[0]), "\nSTOPPED AT tick" + prompt + status_text("tick") + prompt);
  EXPECT_EQ(wait_exit(client), 0);
  close(out[0]);
  EXPECT_EQ(host.finish(), 0);
}

// What a peer sends, and what it gets back before the monitor goes on.
struct bad_input {
  const char *name;
  std::string sent;
  bool hang_up;         // the peer leaves right after sending
  std::string answer;   // up to the next prompt, or all when it leaves
};

TEST(SocketConsole, BadInputIsAnsweredAsAtThePrompt) {
  const bad_input cases[] = {
      {"nothing", "", true, ""},
      {"mid-line", "STA", true, ""},
      {"megabyte line", std::string(1 << 20, 'S') + "\n", false, "\nSYNTAX ERROR" + prompt},
      {"NUL bytes", std::string("ST\0AT\n", 6), false, "\nSYNTAX ERROR" + prompt},
      {"NUL at the start", std::string("\0STAT\n", 6), false, "\nSYNTAX ERROR" + prompt},
      {"empty line", "\n", false,
       "\ninput function in your calling program might have left a newline character" + prompt},
  };
  scratch_dir dir;
  waiting_host host(dir);
  for (const bad_input &c : cases) {
    SCOPED_TRACE(c.name);
    peer op(host.sock);
    EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
    op.send(c.sent);
    if (c.hang_up) {
      op.hang_up();
      continue;
    }
    EXPECT_EQ(op.until(prompt), c.answer);
    op.send("STAT\n");
    EXPECT_EQ(op.until(prompt), status_text("tick") + prompt);
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(SocketConsole, APeerThatDoesNotReadIsDropped) {
  scratch_dir dir;
  waiting_host host(dir);
  {
    peer op(host.sock);
    EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
    // Questions whose answers (2 kB of command summary each) fill the
    // connection while the peer reads nothing: the host drops it after a
    // bounded wait and goes on, as after a hang-up.
    std::string many;
    for (int i = 0; i < 1000; i++) many += "?\n";
    op.send(many);
    // A new operator is turned away until the old one is dropped, then taken.
    std::string text;
    long end = now_ms() + 60000;
    do {
      peer next(host.sock);
      text = next.until("\nSTOPPED AT tick" + prompt, 60);
      if (text != "\nConsole busy\n") break;
      pause_ms(50);
    } while (now_ms() < end);
    EXPECT_EQ(text, "\nSTOPPED AT tick" + prompt);  // nothing of the old operator's prompt
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(SocketConsole, AThousandConnectionsLeakNoDescriptor) {
  scratch_dir dir;
  waiting_host host(dir);
  {
    peer first(host.sock);
    EXPECT_EQ(first.until(prompt), "\nSTOPPED AT tick" + prompt);
  }
  wait_sockets(host.pid, 1);
  for (int i = 0; i < 1000; i++) {
    peer op(host.sock);
    std::string text = op.until(prompt);
    if (text != "\nSTOPPED AT tick" + prompt) {
      ADD_FAILURE() << "connection " << i << " got: " << text;
      break;
    }
  }
  wait_sockets(host.pid, 1);
  EXPECT_EQ(host.finish(), 0);
}

TEST(SocketConsole, DescriptorsAreNotTheStandardOnesAndCloseOnExec) {
  scratch_dir dir;
  std::string sock = dir.file("s");
  // Standard input and output closed: the console must not land there.
  pid_t pid = spawn({CONSOLE_HOST_PATH, "wait", dir.file("stop")}, {"DBG_CONSOLE=unix:" + sock},
                    -1, -1, 2);
  peer op(sock);
  EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
  wait_sockets(pid, 2);
  for (int fd = 0; fd < 1024; fd++) {
    char link[64], target[128];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    ssize_t k = readlink(link, target, sizeof target - 1);
    if (k <= 0) continue;
    target[k] = '\0';
    if (std::strncmp(target, "socket:", 7) != 0) continue;
    EXPECT_GT(fd, 2);
    std::snprintf(link, sizeof link, "/proc/%d/fdinfo/%d", pid, fd);
    std::string flags = between(read_file(link), "flags:\t", "\n");
    EXPECT_NE(std::strtol(flags.c_str(), nullptr, 8) & O_CLOEXEC, 0) << fd << " " << flags;
  }
  op.hang_up();
  write_file(dir.file("stop"), "");
  EXPECT_EQ(wait_exit(pid), 0);
}

// Connects as user nobody: the connect's error, or 0 and what came back.
int connect_as_nobody(const std::string &path, std::string *got) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(errno);
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      if (write(p[1], buf, static_cast<std::size_t>(n)) != n) break;
    _exit(0);
  }
  close(p[1]);
  *got = drain(p[0]);
  close(p[0]);
  return wait_exit(pid);
}

TEST(SocketConsole, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  scratch_dir dir;
  chmod(dir.path().c_str(), 0755);
  waiting_host host(dir);
  {
    peer probe(host.sock);  // the socket is there
    probe.until(prompt);
  }
  std::string got;
  // The file's mode keeps the other user out...
  EXPECT_EQ(connect_as_nobody(host.sock, &got), EACCES);
  // ...and with the mode opened, the check of the peer's user does: closed
  // at once, nothing said.
  ASSERT_EQ(chmod(host.sock.c_str(), 0666), 0);
  EXPECT_EQ(connect_as_nobody(host.sock, &got), 0);
  EXPECT_EQ(got, "");
  peer op(host.sock);
  EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
  op.hang_up();
  EXPECT_EQ(host.finish(), 0);
}

TEST(SocketConsole, AStaleSocketFileIsReplaced) {
  scratch_dir dir;
  std::string sock = dir.file("s");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, and nothing listens there
  waiting_host host(dir);
  peer op(host.sock);
  EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
  op.hang_up();
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(read_file(dir.file("stderr")), "");
  EXPECT_FALSE(file_exists(sock));
}

TEST(SocketConsole, ALiveSocketIsLeftAloneAndTheProgramRunsWithNoConsole) {
  scratch_dir dir;
  std::string sock = dir.file("s");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  int null = open("/dev/null", O_RDONLY);
  pid_t pid = spawn({TESTDRV_PATH}, {"DBG_CONSOLE=unix:" + sock}, null, out[1], err[1]);
  close(null);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(drain(out[0]), result_line);
  EXPECT_EQ(drain(err[0]), "monitor: console " + sock + " in use\n");
  EXPECT_EQ(wait_exit(pid), 0);
  close(out[0]);
  close(err[0]);
  struct stat st;
  EXPECT_EQ(lstat(sock.c_str(), &st), 0);
  close(fd);
}

}  // namespace
