// console_test.cpp -- transcripts of each kind of console: a Unix socket with
// a client of the suite's own and with monitor-console, the controlling
// terminal of a pseudo-terminal while the host's own streams carry data, the
// operator lines of DBG_COMMANDS, and the break-in by Ctrl-C and by
// connecting.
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

#include "console_helpers.h"
#include "harness.h"

using namespace console_helpers;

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

// ===== DBG_COMMANDS =====

struct run_output {
  std::string out, err;
  int status;
};

// Runs a host with its standard input from `input` and the given
// environment.
run_output run_with(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &input, const scratch_dir &dir, bool new_session = false) {
  write_file(dir.file("stdin"), input);
  int in = open(dir.file("stdin").c_str(), O_RDONLY);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = spawn(argv, env, in, out[1], err[1], new_session);
  close(in);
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

// The run's own "&u" address made a fixed text, to compare two runs.
std::string same_address(std::string text) {
  std::size_t at = text.find("&u = ");
  if (at != std::string::npos) text.replace(at + 5, 2 * sizeof(void *), "<addr>");
  return text;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

TEST(ScriptedCommands, RunAsIfTypedWithNoPromptWaiting) {
  scratch_dir dir;
  run_output typed = run_with({TESTDRV_PATH}, {}, "LEVEL 1\nGO\n", dir);
  // Standard input holds a line that must not be read.
  run_output scripted = run_with({TESTDRV_PATH}, {"DBG_COMMANDS=LEVEL 1;GO"}, "QUIT\n", dir);
  EXPECT_EQ(scripted.status, 0);
  EXPECT_EQ(scripted.err, "");
  EXPECT_EQ(same_address(scripted.out),
            same_address(prompt + "LEVEL 1" + prompt + "GO" +
                         typed.out.substr(2 * prompt.size())));
  // The 41 records of level 1: 1_init3 and 40 of u.
  EXPECT_EQ(count_of(scripted.out, "\nu u="), 40);
  EXPECT_EQ(count_of(scripted.out, "\n1_init3 "), 1);
}

TEST(ScriptedCommands, TranscriptTable) {
  struct scripted_case {
    const char *name;
    std::string commands;  // DBG_COMMANDS
    std::string file;      // the @FILE's text, when commands names it
    std::string input;     // standard input, for the prompt after the script
    std::string out;       // the whole standard output
  };
  const std::string nl_msg =
      "\ninput function in your calling program might have left a newline character";
  const scripted_case cases[] = {
      {"malformed lines answered as at the prompt", "FOO;LEVEL 99999;;STOP 11 x;GO", "", "",
       prompt + "FOO\nSYNTAX ERROR" + prompt + "LEVEL 99999\nSYNTAX ERROR" + prompt + nl_msg +
           prompt + "STOP 11 x\nSYNTAX ERROR" + prompt + "GO" + result_line},
      {"newlines separate too; the prompt follows the script", "STOP 1 zz\nTHREADS", "", "GO\n",
       prompt + "STOP 1 zz\nSTOPS AT:\n 1 zz" + prompt + "THREADS\nTHREADS:\n* " + "<tid>" +
           " init" + prompt + result_line},
      {"from a file", "@cmds", "STOP 1 u;x\nGO\n", "GO\n",
       prompt + "STOP 1 u;x\nSTOPS AT:\n 1 u;x" + prompt + "GO" + result_line},
      {"a file that cannot be read", "@missing", "", "GO\n",
       "\nCannot open missing" + prompt + result_line},
      {"a folder is no file", "@.", "", "GO\n", "\nCannot open ." + prompt + result_line},
      {"QUIT resumes as well", "QUIT", "", "", prompt + "QUIT" + result_line},
  };
  for (const scripted_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    if (!c.file.empty()) write_file(dir.file("cmds"), c.file);
    std::string cmds = c.commands;
    if (cmds[0] == '@' && cmds != "@.") cmds = "@" + dir.file(cmds.substr(1));
    run_output r = run_with({TESTDRV_PATH}, {"DBG_COMMANDS=" + cmds}, c.input, dir);
    std::string expected = c.out;
    std::size_t at = expected.find("<tid>");
    if (at != std::string::npos) {
      std::string tid = between(r.out, "THREADS:\n* ", " init");  // id and name
      expected.replace(at, 5, tid);
    }
    at = expected.find("Cannot open missing");
    if (at != std::string::npos) expected.replace(at + 12, 7, dir.file("missing"));
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ScriptedCommands, ApplyWithNoConsoleAtAll) {
  // No terminal: the console is none, and the script sets up a trace file.
  scratch_dir dir;
  std::string trace = dir.file("trace.log");
  run_output r = run_with({TESTDRV_PATH},
                          {"DBG_CONSOLE=tty", "DBG_COMMANDS=TRCMD F " + trace + ";LEVEL 1;GO"},
                          "QUIT\n", dir, true);
  EXPECT_EQ(r.err, "monitor: no terminal for the console\n");
  EXPECT_EQ(r.out, result_line);
  EXPECT_EQ(r.status, 0);
  std::string records = read_file(trace);
  EXPECT_EQ(count_of(records, "\nu u="), 40);
  EXPECT_EQ(count_of(records, "\n1_init3 "), 1);
}

TEST(ScriptedCommands, AnUnknownConsoleIsStdio) {
  scratch_dir dir;
  run_output r = run_with({TESTDRV_PATH}, {"DBG_CONSOLE=serial"}, "GO\n", dir);
  EXPECT_EQ(r.err, "monitor: unknown console serial\n");
  EXPECT_EQ(r.out, prompt + result_line);
}

// ===== The terminal =====

TEST(TtyConsole, AFilterCopiesItsDataWhileTheOperatorWorksAtTheTerminal) {
  scratch_dir dir;
  // Data that reads like monitor commands and prompts, and every byte value.
  std::string data;
  for (int i = 0; i < 10000; i++) data += static_cast<char>(i * 7 % 256);
  data.replace(100, 16, "\nGO\nQUIT\nDBG>> \n");
  write_file(dir.file("in"), data);
  int in = open(dir.file("in").c_str(), O_RDONLY);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  on_pty host({CONSOLE_HOST_PATH, "filter"}, {"DBG_CONSOLE=tty"}, in, out);
  close(in);
  close(out);
  std::string screen = host.until(prompt);
  host.type("STOP 1 done\n");
  screen += host.until(prompt);
  host.type("LEVEL 1\n");
  screen += host.until(prompt);
  host.type("GO\n");
  screen += host.until("\nSTOPPED AT done" + prompt);
  host.type("STAT\n");
  screen += host.until(prompt);
  host.type("GO\n");
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(screen, prompt + "\nSTOPS AT:\n 1 done" + prompt + prompt +
                        "\nchunk 4096 bytes\nchunk 8192 bytes\nchunk 10000 bytes"
                        "\ndone 10000 bytes in all\nSTOPPED AT done" +
                        prompt + "\nSTOPPED AT: done  skip count =0\nSTOPS AT:\n 1 done" +
                        "\nTRACES AT:\n 1 *\nNOW WATCHING: 1=" + std::string(16, '0') + " 2=" +
                        std::string(16, '0') + " 3=" + std::string(16, '0') +
                        "\nMODES: watch = O, stack check = O, trace = C" +
                        "\nTRACE CONTROLS: gran = 1, skip = 0, level = 1" + prompt);
  EXPECT_EQ(read_file(dir.file("out")), data);
}

TEST(TtyConsole, CtrlCBreaksInAtTheNextCheckpoint) {
  // The standard streams on the terminal: the stdio console at a terminal.
  on_pty host({CONSOLE_HOST_PATH, "pause"}, {"DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
  host.type("GO\n");
  EXPECT_EQ(host.until("\nready\n"), "\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
}

TEST(TtyConsole, AHostWithASigintHandlerOfItsOwnKeepsIt) {
  on_pty host({CONSOLE_HOST_PATH, "pause-own"}, {"DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  // The host's handler runs, no break-in: "woken" passes silently.
  host.type("\x03");
  EXPECT_EQ(host.until("\nready\n"), "host\nwoke\n\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until("\nready\n"), "host\nwoke\n\nready\n");
}

TEST(TtyConsole, ASecondCtrlCBeforeAnyCheckpointEndsTheProgram) {
  on_pty host({CONSOLE_HOST_PATH, "pause-quiet"}, {"DBG_CONSOLE=tty", "DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  host.type("\x03");
  EXPECT_EQ(host.until("woke\n"), "woke\n");
  host.type("\x03");
  EXPECT_EQ(host.finish(), 128 + SIGINT);
}

}  // namespace

// ===== The line layer, in process =====

#include "console.h"
#include "monitor.h"

#include "commands.h"

using namespace monitor;

namespace {

// What the command loop writes when the test backend gives `input`.
std::string loop_with(const std::string &input) {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  FILE *saved = dbg_stream;
  dbg_input_ended = false;
  console_use_test(input.data(), input.size(), out);
  dbg_cmds("here");
  std::fclose(out);
  console_use_stdio();
  dbg_stream = saved;
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(ConsoleLines, AHangUpIsGoForThatPromptAlone) {
  // The line cut off by the hang-up is not run, and input has not ended for
  // good: the next prompt reads again.
  EXPECT_EQ(loop_with("FOO\n\nQUI"),
            prompt + "\nSYNTAX ERROR" + prompt +
                "\ninput function in your calling program might have left a newline character" +
                prompt);
  EXPECT_FALSE(dbg_input_ended);
  EXPECT_EQ(loop_with(std::string("ST\0OP 1 x\n", 10) + std::string(5000, 'x') + "\n"),
            prompt + "\nSYNTAX ERROR" + prompt + "\nSYNTAX ERROR" + prompt);
  EXPECT_STREQ(console_name(), "stdio");
}

}  // namespace

// ===== Line editing at a terminal =====

namespace {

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

const std::string init_status = "\nSTOPPED AT: init  skip count =0";

TEST(LineEditing, LinesCorrectedWithTheEditingKeys) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  struct keys_case {
    const char *name;
    std::string keys;  // every one makes the line STAT
  };
  const std::string left = "\x1b[D", right = "\x1b[C";
  const keys_case cases[] = {
      {"cursor left, insert", "SAT" + left + left + "T"},
      {"Ctrl-A and Ctrl-E", "TAT\x01S\x05"},
      {"Home and End", "TAT\x1b[HS\x1b[F"},
      {"Home and End, other codes", "TAT\x1b[1~S\x1b[4~"},
      {"Delete", "SXTAT\x01" + right + "\x1b[3~"},
      {"Backspace", "SXTAT\x01" + right + right + "\x7f"},
      {"Ctrl-U", "LEVEL 5\x15STAT"},
      {"Ctrl-W", "STAT LEVEL\x17"},
      {"Ctrl-K", "STATXYZ" + left + left + left + "\x0b"},
      {"Ctrl-C clears the line", "GO\x03STAT"},
  };
  scratch_dir dir;
  editing_host host({TESTDRV_PATH}, dir);
  for (const keys_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = host.line(c.keys + "\r");
    EXPECT_NE(answer.find(init_status), std::string::npos) << answer;
    EXPECT_EQ(answer.find("SYNTAX ERROR"), std::string::npos) << answer;
  }
}

TEST(LineEditing, HistoryRecallSearchAndCompletion) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  write_file(dir.file("stamp.dat"), "old\n");
  editing_host host({CONSOLE_HOST_PATH, "wait", dir.file("stop")}, dir);
  EXPECT_NE(host.line("TRACE 2 abc\r").find("\nTRACES AT:\n 1 *\n 2 abc"), std::string::npos);
  host.line("TRACE 2 x\r");
  host.line("STAT\r");
  // Up twice: the TRACE 2 x line again.
  std::string answer = host.line("\x1b[A\x1b[A\r");
  EXPECT_NE(answer.find("\nTRACES AT:\n 1 *\n 2 x\nDBG>> "), std::string::npos) << answer;
  // Ctrl-R finds the line with "abc".
  answer = host.line("\x12" "abc\r");
  EXPECT_NE(answer.find("\nTRACES AT:\n 1 *\n 2 abc\nDBG>> "), std::string::npos) << answer;
  // Tab: a command word, a label after STOP n, a file name after SAVE.
  EXPECT_NE(host.line("THR\t\r").find("\nTHREADS:\n* "), std::string::npos);
  EXPECT_NE(host.line("stop 1 ti\t\r").find("\nSTOPS AT:\n 1 tick\nDBG>> "), std::string::npos);
  host.type("SAVE " + dir.file("sta") + "\t\r");
  EXPECT_NE(plain(host.until("(y/n) ")).find(dir.file("stamp.dat") + " exists! Overwrite ? (y/n) "),
            std::string::npos);
  host.ready(dir.file("stamp.dat") + " exists! Overwrite ? (y/n) ");
  host.line("y\r");
  EXPECT_EQ(read_file(dir.file("stamp.dat")).substr(0, 14), "0\n0\n0\n1\n0\n0\n0\n");
  // A second Tab lists the choices.
  host.type("ST\t\t");
  EXPECT_NE(plain(host.until("STKMD")).find("\nSTAT  STOP  STACK  STKMD"), std::string::npos);
  host.until("DBG>> ST");  // the line again, under the list
  host.type("\x15" "STOP 2 t\t\t");
  EXPECT_NE(plain(host.until("tock")).find("\ntick  tock"), std::string::npos);
  host.until("DBG>> STOP 2 t");
  EXPECT_NE(host.line("\x15" "STAT\r").find(init_status.substr(0, 12)), std::string::npos);
}

// The test driver's labels come from its call-site table, also those of
// checkpoints that have not run yet.
TEST(LineEditing, TabCompletesTheTestDriversLabels) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  editing_host host({TESTDRV_PATH}, dir);
  EXPECT_NE(host.line("STOP 1 2_d\t\r").find("\nSTOPS AT:\n 1 2_dist\nDBG>> "), std::string::npos);
  EXPECT_NE(host.line("TRACE 2 1_init\t3\r").find("\nTRACES AT:\n 1 *\n 2 1_init3\nDBG>> "),
            std::string::npos);
  host.type("SITES 1\t\t\t");  // completed to 1_init, then the list on the second Tab there
  EXPECT_NE(plain(host.until("1_init3")).find("\n1_init1  1_init2  1_init3"), std::string::npos);
}

TEST(LineEditing, CtrlDIsGoForOnePrompt) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  editing_host host({TESTDRV_PATH}, dir);
  host.line("STOP 1 u\r");
  // The next stop prompts again, as does the one after.
  EXPECT_NE(host.line("\x04").find("\nSTOPPED AT u\nDBG>> "), std::string::npos);
  EXPECT_NE(host.line("\x04").find("\nSTOPPED AT u\nDBG>> "), std::string::npos);
  host.type("QUIT\r");
  EXPECT_NE(plain(host.until("s to t: 18")).find("Distance from s to t: 18"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

TEST(LineEditing, HistoryKeptAcrossRuns) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  {
    editing_host host({TESTDRV_PATH}, dir);
    host.line("LEVEL 2\r");
    host.line("STAT\r");
    host.line("STAT\r");
    host.type("GO\r");
    host.until("s to t: 18");
    EXPECT_EQ(host.finish(), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("monitor/history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  editing_host host({TESTDRV_PATH}, dir);
  // GO, STAT (twice in a row, kept once), LEVEL 2: Up three times.
  host.line("\x1b[A\x1b[A\x1b[A\r");
  EXPECT_NE(host.line("STAT\r").find("level = 2\nDBG>> "), std::string::npos);
}

TEST(LineEditing, AHistoryThatCannotBeKeptNeverStopsThePrompt) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  struct place {
    const char *name;
    std::string state;                       // XDG_STATE_HOME, in dir when relative
    void (*prepare)(const std::string &dir);  // makes the history path unusable
  };
  const place places[] = {
      {"no folder can be made", "/dev/null/state", nullptr},
      {"the history is a FIFO", "fifo",
       [](const std::string &d) {
         mkdir((d + "/fifo").c_str(), 0700);
         mkdir((d + "/fifo/monitor").c_str(), 0700);
         mkfifo((d + "/fifo/monitor/history").c_str(), 0600);
       }},
      {"the history is a folder", "folder",
       [](const std::string &d) {
         mkdir((d + "/folder").c_str(), 0700);
         mkdir((d + "/folder/monitor").c_str(), 0700);
         mkdir((d + "/folder/monitor/history").c_str(), 0700);
       }},
      // Another file's name: its contents and mode stay as they are.
      {"the history is a symbolic link", "link",
       [](const std::string &d) {
         mkdir((d + "/link").c_str(), 0700);
         mkdir((d + "/link/monitor").c_str(), 0700);
         if (symlink((d + "/other").c_str(), (d + "/link/monitor/history").c_str()) != 0)
           ADD_FAILURE() << "symlink";
       }},
      {"the history has a second hard link", "hard",
       [](const std::string &d) {
         mkdir((d + "/hard").c_str(), 0700);
         mkdir((d + "/hard/monitor").c_str(), 0700);
         if (link((d + "/other").c_str(), (d + "/hard/monitor/history").c_str()) != 0)
           ADD_FAILURE() << "link";
       }},
  };
  const std::string other_text = "_HiStOrY_V2_\nnot the monitor's\n";
  for (const place &p : places) {
    SCOPED_TRACE(p.name);
    scratch_dir dir;
    write_file(dir.file("other"), other_text);
    chmod(dir.file("other").c_str(), 0644);
    if (p.prepare) p.prepare(dir.path());
    std::string state = p.state[0] == '/' ? p.state : dir.file(p.state);
    {
      editing_host host({TESTDRV_PATH}, dir, state);
      EXPECT_NE(host.line("LEVEL 3\r").find(prompt), std::string::npos);
      // Up still recalls the line of this run, not one of the other file.
      EXPECT_NE(host.line("\x1b[A\x01\x0bSTAT\r").find("level = 3\nDBG>> "), std::string::npos);
      std::string answer = host.line("\x1b[A\x1b[A\x1b[A\r");
      EXPECT_EQ(answer.find("SYNTAX ERROR"), std::string::npos) << answer;
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("other").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(dir.file("other")), other_text);
  }
}

TEST(LineEditing, HistoryKeepsTheLast1000Lines) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  mkdir(dir.file("monitor").c_str(), 0700);
  std::string old = "_HiStOrY_V2_\n";
  for (int i = 1; i <= 1200; i++) old += "L" + std::to_string(i) + "\n";
  write_file(dir.file("monitor/history"), old);
  editing_host host({TESTDRV_PATH}, dir);
  host.line("STAT\r");
  std::string saved = read_file(dir.file("monitor/history"));
  std::string expected = "_HiStOrY_V2_\n";
  for (int i = 202; i <= 1200; i++) expected += "L" + std::to_string(i) + "\n";
  EXPECT_EQ(saved, expected + "STAT\n");
}

}  // namespace

namespace {

TEST(LineEditing, MonitorConsoleClientEditsLines) {
  if (!line_editing_built()) GTEST_SKIP() << "built without libedit";
  scratch_dir dir;
  waiting_host host(dir);
  long end = now_ms() + 30000;
  while (!file_exists(host.sock) && now_ms() < end) pause_ms(5);
  on_pty client({MONITOR_CONSOLE_PATH, host.sock},
                {"TERM=xterm", "XDG_STATE_HOME=" + dir.path()}, -1, -1, true);
  EXPECT_EQ(plain(client.until(prompt)), "\nSTOPPED AT tick" + prompt);
  client.type("THR\t\r");  // completed, then sent
  EXPECT_NE(plain(client.until(prompt)).find("\nTHREADS:\n* "), std::string::npos);
  client.type("LEVEL 4\r");
  client.until(prompt);
  client.type("\x1b[A\x1b[A\r");  // THREADS again
  EXPECT_NE(plain(client.until(prompt)).find("\nTHREADS:\n* "), std::string::npos);
  client.type("SAT\x1b[D\x1b[DT\r");
  EXPECT_NE(plain(client.until(prompt)).find("level = 4\nDBG>> "), std::string::npos);
  // Ctrl-D on an empty line hangs up: GO, and the client ends.
  client.type("\x04");
  EXPECT_EQ(client.finish(), 0);
  peer op(host.sock);  // the host ran on: the next operator breaks in
  std::string text = op.until(prompt);
  EXPECT_EQ(text.substr(text.size() - 16 - prompt.size()), "\nSTOPPED AT tick" + prompt);
  op.hang_up();
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
