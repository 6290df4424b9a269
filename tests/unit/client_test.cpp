// SPDX-License-Identifier: MIT
// client_test.cpp -- monitor-console and the known place of the sockets, with
// real hosts and sockets: the folder's rules, the exit status and reason of
// a client that got no session, --help and --version, Ctrl-C in the client
// on a pseudo-terminal, --list in every state, and commands run in many
// hosts at once with -c: targets that die before their last command is
// answered, and crashes waiting at their FAULT prompts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <monitor/dbg.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "console_helpers.h"
#include "harness.h"
#include "lineedit.h"
#include "socket_place.h"

using namespace console_tests;
using monitor::line_editing_built;

namespace {

// A run of monitor-console to its end, with the environment given.
run_output run_client(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<std::string> argv = {MONITOR_CONSOLE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_on(argv, env, open("/dev/null", O_RDONLY));
}

// The folder of the sockets for XDG_RUNTIME_DIR=dir.
std::string folder_in(const scratch_dir &dir) { return dir.file("monitor"); }

std::string sock_of(const scratch_dir &dir, pid_t pid) {
  return folder_in(dir) + "/" + std::to_string(pid) + ".sock";
}

// Waits until path exists.
bool wait_file(const std::string &path) {
  long end = now_ms() + 30000;
  while (!file_exists(path) && now_ms() < end) pause_ms(2);
  return file_exists(path);
}

// Waits until the file holds text.
bool wait_text(const std::string &path, const std::string &text) {
  long end = now_ms() + 30000;
  while (read_file(path).find(text) == std::string::npos && now_ms() < end) pause_ms(2);
  return read_file(path).find(text) != std::string::npos;
}

// A console_host "wait" with its socket at the known place (XDG_RUNTIME_DIR
// is dir), its standard output in dir/NAME.out, run in the folder cwd (the
// test's own when none is given).  With `held`, it starts in the state that
// passes no checkpoint, until release().
class placed_host {
 public:
  placed_host(const scratch_dir &dir, const std::string &name, bool held = false,
              const std::string &commands = "", const std::string &cwd = "")
      : stop(dir.file(name + ".stop")),
        hold(dir.file(name + ".hold")),
        out(dir.file(name + ".out")) {
    if (held) write_file(hold, "");
    int null = open("/dev/null", O_RDWR);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env = {"DBG_CONSOLE=unix", "XDG_RUNTIME_DIR=" + dir.path()};
    if (!commands.empty()) env.push_back("DBG_COMMANDS=" + commands);
    pid = spawn({CONSOLE_HOST_PATH, "wait", stop, hold}, env, null, o, 2, false, cwd);
    close(null);
    close(o);
    sock = sock_of(dir, pid);
    EXPECT_TRUE(wait_file(sock)) << sock;
    if (held) {
      EXPECT_TRUE(wait_text(out, "held\n"));
    }
  }
  ~placed_host() {
    if (pid > 0) finish();
  }
  void release() {
    unlink(hold.c_str());
    EXPECT_TRUE(wait_text(out, "released\n"));
  }
  int finish() {
    write_file(stop, "");
    int status = wait_exit(pid);
    pid = -1;
    return status;
  }
  std::string stop, hold, out, sock;
  pid_t pid = -1;
};

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// A line of --list: "PID PROGRAM STATE", and run as root "PID USER PROGRAM
// STATE" (the user being root here, as the test's own processes are).
std::string listed(pid_t pid, const std::string &program_and_state) {
  std::string user;
  if (geteuid() == 0) {
    passwd *pw = getpwuid(0);
    user = (pw ? pw->pw_name : "0") + std::string(" ");
  }
  return pid_text(pid) + " " + user + program_and_state + "\n";
}

// ===== The known place =====

TEST(SocketPlace, TheSocketIsPidDotSockInAPrivateFolder) {
  struct place_case {
    const char *name;
    const char *console;  // DBG_CONSOLE
    bool xdg;             // XDG_RUNTIME_DIR is the scratch folder (else unset)
  };
  const place_case cases[] = {
      {"in XDG_RUNTIME_DIR", "unix", true},
      {"unix: with no path", "unix:", true},
      {"without XDG_RUNTIME_DIR", "unix", false},
  };
  for (const place_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    std::string folder = c.xdg ? folder_in(dir) : "/tmp/monitor-" + std::to_string(geteuid());
    std::vector<std::string> env = {std::string("DBG_CONSOLE=") + c.console};
    env.push_back(c.xdg ? "XDG_RUNTIME_DIR=" + dir.path() : "XDG_RUNTIME_DIR=");
    int null = open("/dev/null", O_RDWR);
    std::string stop = dir.file("stop");
    pid_t pid = spawn({CONSOLE_HOST_PATH, "wait", stop}, env, null, null, 2);
    close(null);
    std::string sock = folder + "/" + std::to_string(pid) + ".sock";
    ASSERT_TRUE(wait_file(sock));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
      peer op(sock);  // an operator as at unix:PATH: the connection breaks in
      EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
      peer other(sock);
      EXPECT_EQ(other.rest(), "\nConsole busy\n");
    }
    write_file(stop, "");
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_FALSE(file_exists(sock));  // removed when the process ends
  }
}

TEST(SocketPlace, AFolderThatIsNotPrivateIsNotUsed) {
  struct bad_folder {
    const char *name;
    void (*make)(const std::string &folder, const std::string &dir);
    bool needs_root;
  };
  const bad_folder cases[] = {
      {"a symbolic link",
       [](const std::string &f, const std::string &d) {
         mkdir((d + "/elsewhere").c_str(), 0700);
         if (symlink((d + "/elsewhere").c_str(), f.c_str()) != 0) ADD_FAILURE() << "symlink";
       },
       false},
      {"open to others",
       [](const std::string &f, const std::string &) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0755);
       },
       false},
      {"open to the group",
       [](const std::string &f, const std::string &) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0710);
       },
       false},
      {"a file", [](const std::string &f, const std::string &) { write_file(f, ""); }, false},
      {"another user's",
       [](const std::string &f, const std::string &) {
         mkdir(f.c_str(), 0700);
         if (chown(f.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       },
       true},
  };
  for (const bad_folder &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give a folder to another user\n", c.name);
      continue;
    }
    scratch_dir dir;
    c.make(folder_in(dir), dir.path());
    int null = open("/dev/null", O_RDWR);
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = spawn({TESTDRV_PATH}, {"DBG_CONSOLE=unix", "XDG_RUNTIME_DIR=" + dir.path()}, null,
                      out[1], err[1]);
    close(null);
    close(out[1]);
    close(err[1]);
    // The program runs with no console, as with any socket it cannot make.
    EXPECT_EQ(drain(out[0]), result_line);
    EXPECT_EQ(drain(err[0]), "monitor: cannot listen at " + sock_of(dir, pid) + "\n");
    EXPECT_EQ(wait_exit(pid), 0);
    close(out[0]);
    close(err[0]);
    EXPECT_FALSE(file_exists(sock_of(dir, pid)));
  }
}

// ===== A client that gets no session =====

TEST(MonitorConsole, HelpAndVersion) {
  run_output help = run_client({"--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: monitor-console TARGET\n", 0), 0u) << help.out;
  for (const char *needed : {"--list", "-c COMMANDS", "--wait S", "--all", "XDG_RUNTIME_DIR",
                             "TERM", "XDG_STATE_HOME", "HOME", "Exit status"})
    EXPECT_NE(help.out.find(needed), std::string::npos) << needed;
  run_output version = run_client({"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("monitor-console ") + MONITOR_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  for (const std::vector<std::string> &wrong : {std::vector<std::string>{},
                                                {"--bogus"},
                                                {"a", "b"},
                                                {"--all"},
                                                {"-c"},
                                                {"-c", "STAT"},
                                                {"--list", "1"},
                                                {"-c", "STAT", "--wait", "x", "1"},
                                                {"-c", "GO;STAT", "1"}}) {
    run_output r = run_client(wrong, {});
    EXPECT_EQ(r.status, 2) << (wrong.empty() ? "(nothing)" : wrong[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// A wrong command line is told as GNU tools tell it, naming the option as it
// was written, then where help is; the exit status is 2.
TEST(MonitorConsole, UsageErrorsNameTheOptionAsGnuToolsDo) {
  struct usage_case {
    std::vector<std::string> args;
    const char *why;  // the first line of standard error, after "monitor-console: "
  };
  const usage_case cases[] = {
      {{"--bogus"}, "unrecognized option '--bogus'"},
      {{"--bogus=3", "1"}, "unrecognized option '--bogus=3'"},
      {{"-x", "1"}, "invalid option -- 'x'"},
      {{"-c"}, "option requires an argument -- 'c'"},
      {{"1", "--wait"}, "option '--wait' requires an argument"},
      {{"--list=yes"}, "option '--list' doesn't allow an argument"},
      {{"--wait=soon", "-cSTAT", "1"}, "--wait takes a number of seconds"},
      {{"--wait=-1", "-cSTAT", "1"}, "--wait takes a number of seconds"},
      {{"-cSTAT"}, "-c needs targets or --all, not both"},
      {{"--commands=STAT", "--all", "1"}, "-c needs targets or --all, not both"},
      {{"--all"}, "--all goes with -c"},
      {{"--list", "--", "1"}, "--list takes nothing else"},
      {{"--json"}, "--json goes with --list or --follow"},
      {{"--json", "-cSTAT", "1"}, "--json goes with --list or --follow"},
      {{"--json", "--follow"}, "--follow takes one target and nothing else"},
      {{"1", "2"}, "one target, a process id or a socket's path"},
      {{"--"}, "one target, a process id or a socket's path"},
  };
  for (const usage_case &c : cases) {
    std::string args;
    for (const std::string &a : c.args) args += " " + a;
    run_output r = run_client(c.args, {});
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, std::string("monitor-console: ") + c.why +
                         "\n(monitor-console --help tells how to use it)\n")
        << args;
  }
  // After "--" an argument that begins with '-' is a target (here a socket
  // path that is not there), not an option.
  scratch_dir dir;
  run_output r = run_client({"--", "-x"}, {"XDG_RUNTIME_DIR=" + dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "monitor-console: -x: no such socket\n");
  // -h is --help.
  EXPECT_EQ(run_client({"-h"}, {}).out, run_client({"--help"}, {}).out);
}

TEST(MonitorConsole, NoSessionIsExitStatusOneWithTheReason) {
  scratch_dir dir;
  mkdir(folder_in(dir).c_str(), 0700);
  // A socket file that nothing listens at.
  std::string stale = dir.file("stale");
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
  }
  waiting_host host(dir);
  placed_host held(dir, "held", true);
  peer op(host.sock);  // the operator there: the next is turned away
  EXPECT_EQ(op.until(prompt), "\nSTOPPED AT tick" + prompt);
  struct no_session {
    const char *name;
    std::string target, err;
  };
  const no_session cases[] = {
      {"no such socket", dir.file("nothing"),
       "monitor-console: " + dir.file("nothing") + ": no such socket\n"},
      {"nothing listens", stale,
       "monitor-console: " + stale + ": nothing listens there (the program has ended)\n"},
      {"no such process", "999999999",
       "monitor-console: " + folder_in(dir) + "/999999999.sock: no such socket\n"},
      {"console busy", host.sock,
       "monitor-console: " + host.sock + ": console busy: another operator is connected\n"},
      // The client's input (/dev/null) ends at once: it hangs up before any
      // checkpoint, and the held program runs on.
      {"input ended first", pid_text(held.pid),
       "monitor-console: " + held.sock +
           ": the input ended before the program reached a checkpoint\n"},
  };
  for (const no_session &c : cases) {
    SCOPED_TRACE(c.name);
    run_output r = run_client({c.target}, {"XDG_RUNTIME_DIR=" + dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  op.hang_up();
  EXPECT_EQ(run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out,
            listed(held.pid, "console_host running"));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Refused: the program's user is not the client's.  The socket is opened
  // to everybody, so that the check of the peer's user decides.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(host.sock.c_str(), 0666), 0);
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    exec_with({MONITOR_CONSOLE_PATH, host.sock}, {});
  }
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(drain(out[0]), "");
  EXPECT_EQ(drain(err[0]), "monitor-console: " + host.sock +
                               ": refused: the program runs as user " + std::to_string(geteuid()) +
                               "\n");
  EXPECT_EQ(wait_exit(pid), 1);
  close(out[0]);
  close(err[0]);
}

// ===== Ctrl-C in the client =====

// The client at a terminal, of either kind: plain lines, or edited.
struct client_on_pty : on_pty {
  client_on_pty(const std::string &target, const scratch_dir &dir, const std::string &term)
      : on_pty({MONITOR_CONSOLE_PATH, target},
               {"TERM=" + term, "XDG_STATE_HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path()},
               -1, -1, true) {}
  // The screen's text, without carriage returns, up to the next `end`.
  std::string screen_until(const std::string &end) {
    std::string got;
    long stop = now_ms() + 30000;
    while (plain(got).find(end) == std::string::npos && now_ms() < stop)
      got += until(end.substr(end.size() - 1));
    return plain(got);
  }
  // Waits until the client's terminal has the mode it waits in for a key
  // (no line buffering when it edits; as it was when it does not).
  void settled(bool editing) {
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    long end = now_ms() + 30000;
    while (editing && now_ms() < end && tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON))
      pause_ms(1);
    close(slave);
    pause_ms(20);  // the client is back in its wait
  }
};

TEST(MonitorConsole, CtrlCBreaksInWhileTheProgramRunsAndClearsTheLineAtThePrompt) {
  for (const char *term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    bool editing = std::string(term) != "dumb";
    if (editing && !line_editing_built()) continue;
    scratch_dir dir;
    placed_host host(dir, "h");
    client_on_pty client(pid_text(host.pid), dir, term);
    EXPECT_EQ(client.screen_until("\nSTOPPED AT tick" + prompt), "\nSTOPPED AT tick" + prompt);
    client.settled(editing);
    client.type("GO\r");
    client.screen_until("GO\n");
    // The program runs: Ctrl-C breaks in, and the client writes nothing of
    // its own: the next thing on the screen is the stop (after the
    // terminal's own echo of the key, where the terminal echoes).
    pause_ms(50);
    client.type("\x03");
    std::string screen = client.screen_until("\nSTOPPED AT tick" + prompt);
    EXPECT_EQ(screen, std::string(editing ? "" : "^C") + "\nSTOPPED AT tick" + prompt) << screen;
    client.settled(editing);
    // At the prompt: Ctrl-C with nothing typed changes nothing; with a line
    // begun, it clears that line.
    client.type("\x03");
    pause_ms(50);
    client.type("LEVEL 7\x03");
    pause_ms(50);
    client.type("STAT\r");
    screen = client.screen_until("level = 0" + prompt);
    EXPECT_EQ(screen.find("SYNTAX ERROR"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nSTOPPED AT: tick  skip count =0"), std::string::npos) << screen;
    client.settled(editing);
    client.type("\x04");  // Ctrl-D on an empty line: GO, and the client ends
    EXPECT_EQ(client.finish(), 0);
    // The program ran on with nobody there.
    std::string list = run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out;
    EXPECT_EQ(list, listed(host.pid, "console_host running"));
    EXPECT_EQ(host.finish(), 0);
  }
}

// A non-stop session at a terminal: the program runs on, Ctrl-C asks for a
// stop, which becomes the session's prompt, GO runs it again.
TEST(MonitorConsole, CtrlCInANonStopSessionAsksForAStop) {
  scratch_dir dir;
  placed_host host(dir, "h");
  on_pty client({MONITOR_CONSOLE_PATH, "-n", pid_text(host.pid)},
                {"TERM=dumb", "XDG_STATE_HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path()},
                -1, -1, true);
  auto screen_until = [&](const std::string &end) {
    std::string got;
    long stop = now_ms() + 30000;
    while (plain(got).find(end) == std::string::npos && now_ms() < stop)
      got += client.until(end.substr(end.size() - 1));
    return plain(got);
  };
  EXPECT_EQ(screen_until("\nRUNNING" + prompt), "\nRUNNING" + prompt);
  client.type("STAT\r");
  EXPECT_NE(screen_until("level = 0" + prompt).find("\nRUNNING  skip count =0"), std::string::npos);
  pause_ms(50);
  client.type("\x03");
  EXPECT_EQ(screen_until("\nSTOPPED AT tick" + prompt), "^C\nSTOPPED AT tick" + prompt);
  client.type("GO\r");
  EXPECT_NE(screen_until("\nRUNNING" + prompt).find("GO\n\nRUNNING" + prompt), std::string::npos);
  client.type("\x04");  // the end of input ends the session
  EXPECT_EQ(client.finish(), 0);
  EXPECT_EQ(run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out,
            listed(host.pid, "console_host running"));
  EXPECT_EQ(host.finish(), 0);
}

TEST(MonitorConsole, ASecondCtrlCBeforeAnyCheckpointEndsTheClientAndWithdrawsTheBreakIn) {
  for (const char *term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    bool editing = std::string(term) != "dumb";
    if (editing && !line_editing_built()) continue;
    scratch_dir dir;
    // A line left after GO runs at the next prompt that opens, with an
    // operator or without: a break-in left behind would run it.
    std::string trace = dir.file("trace.txt");
    placed_host host(dir, "h", true, "TRCMD F " + trace + ";GO;LEVEL 1");
    client_on_pty client(pid_text(host.pid), dir, term);
    std::string list;
    long end = now_ms() + 30000;
    do list = run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out;
    while (list != listed(host.pid, "console_host operator connected") && now_ms() < end);
    EXPECT_EQ(list, listed(host.pid, "console_host operator connected"));
    client.settled(editing);
    client.type("\x03");  // the connection's break-in still waits: that is the first
    pause_ms(100);
    client.type("\x03");
    EXPECT_EQ(client.finish(), 0);
    EXPECT_EQ(plain(client.buffered), "");
    EXPECT_EQ(run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out,
              listed(host.pid, "console_host running"));
    host.release();
    pause_ms(100);
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(read_file(trace), "");
  }
}

// A program that takes Ctrl-C for itself (its SIGINT handler installed
// after dbg_init) is broken into all the same from the client: its own
// handler runs, and the break-in goes by the socket.
TEST(MonitorConsole, CtrlCInTheClientBreaksIntoAProgramWithItsOwnSigintHandler) {
  scratch_dir dir;
  std::string out = dir.file("host.out");
  int null = open("/dev/null", O_RDWR);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t host = spawn({CONSOLE_HOST_PATH, "pause-late"},
                     {"DBG_CONSOLE=unix", "XDG_RUNTIME_DIR=" + dir.path()}, null, o, 2);
  close(null);
  close(o);
  ASSERT_TRUE(wait_file(sock_of(dir, host)));
  ASSERT_TRUE(wait_text(out, "ready\n"));
  client_on_pty client(pid_text(host), dir, "dumb");
  // The program waits for a signal, between checkpoints: its own SIGINT
  // wakes it, and the connection's break-in stops it at "woken".
  std::string list;
  long end = now_ms() + 30000;
  do list = run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out;
  while (list.find("operator connected") == std::string::npos && now_ms() < end);
  kill(host, SIGINT);
  EXPECT_EQ(client.screen_until("\nSTOPPED AT woken" + prompt), "\nSTOPPED AT woken" + prompt);
  client.type("GO\r");
  client.screen_until("GO\n");
  EXPECT_TRUE(wait_text(out, "host\nwoke\n\nready\n"));
  client.type("\x03");  // the break-in, asked for by the client
  // The program's own handler, then its next checkpoint, which stops once
  // the client's request has come (the client answers the key at once, but
  // nothing here can see when).
  std::atomic<bool> stopped{false};
  std::thread signals([&] {
    while (!stopped.load()) {
      kill(host, SIGINT);
      pause_ms(100);
    }
  });
  std::string screen = client.screen_until("\nSTOPPED AT woken" + prompt);
  stopped.store(true);
  signals.join();
  EXPECT_EQ(screen, "^C\nSTOPPED AT woken" + prompt);
  EXPECT_GE(count_of(read_file(out), "host\n"), 2u);  // its handler, every time
  client.type("\x04");
  EXPECT_EQ(client.finish(), 0);
  kill(host, SIGKILL);
  wait_exit(host);
}

// ===== --list =====

// The name of the user who runs the tests, as --list --json gives it.
std::string user_name() {
  passwd *pw = getpwuid(getuid());
  return pw ? pw->pw_name : std::to_string(getuid());
}

TEST(MonitorConsole, ListShowsEveryStateAndRemovesStaleSockets) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string trace = dir.file("trace.txt");
  placed_host running(dir, "running", false, "TRCMD F " + trace + ";GO;LEVEL 1");
  placed_host stopped(dir, "stopped");
  placed_host connected(dir, "connected");
  peer at_prompt(stopped.sock);
  EXPECT_EQ(at_prompt.until(prompt), "\nSTOPPED AT tick" + prompt);
  peer after_go(connected.sock);
  EXPECT_EQ(after_go.until(prompt), "\nSTOPPED AT tick" + prompt);
  after_go.send("GO\n");
  // A socket of a process that is gone, one whose process lives but that
  // nothing listens at, and one that is listened at but never answered (this
  // test's own process).
  std::string folder = folder_in(dir);
  auto bound = [](const std::string &path, bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    if (listening)
      EXPECT_EQ(listen(fd, 4), 0);
    else
      close(fd);
    return listening ? fd : -1;
  };
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  wait_exit(gone);
  bound(folder + "/" + pid_text(gone) + ".sock", false);
  bound(folder + "/1.sock", false);  // init lives; nothing listens
  int silent = bound(folder + "/" + pid_text(getpid()) + ".sock", true);
  // Names the listing leaves alone: not a socket, not a process's name.
  write_file(folder + "/" + pid_text(gone) + "0.sock", "");
  bound(folder + "/other.sock", false);

  std::map<pid_t, std::string> expected = {
      {running.pid, "running"},
      {stopped.pid, "stopped at tick"},
      {connected.pid, "operator connected"},
      {getpid(), "not answering"},
  };
  std::string want;
  for (const auto &[pid, state] : expected)
    want += listed(pid, (pid == getpid() ? "monitor_tests " : "console_host ") + state);
  // Listing again and again changes nothing in the programs.
  long start = now_ms();
  run_output r = run_client({"--list"}, env);
  long took = now_ms() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(took, 10000);
  EXPECT_FALSE(file_exists(folder + "/" + pid_text(gone) + ".sock"));
  EXPECT_FALSE(file_exists(folder + "/1.sock"));
  EXPECT_TRUE(file_exists(folder + "/" + pid_text(gone) + "0.sock"));
  EXPECT_TRUE(file_exists(folder + "/other.sock"));
  for (int i = 0; i < 20; i++) EXPECT_EQ(run_client({"--list"}, env).out, want);
  // The same as JSON, one object a line, the label apart from the state.
  std::map<pid_t, std::string> json_states = {
      {running.pid, "\"state\":\"running\""},
      {stopped.pid, "\"state\":\"stopped\",\"label\":\"tick\""},
      {connected.pid, "\"state\":\"operator\""},
      {getpid(), "\"state\":\"not answering\""},
  };
  std::string want_json;
  for (const auto &[pid, state] : json_states)
    want_json += "{\"pid\":" + pid_text(pid) + ",\"program\":\"" +
                 (pid == getpid() ? "monitor_tests" : "console_host") + "\",\"user\":\"" +
                 user_name() + "\"," + state + "}\n";
  run_output j = run_client({"--list", "--json"}, env);
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out, want_json);
  EXPECT_EQ(j.err, "");
  // The operator at the prompt saw nothing of it, and is served as before.
  at_prompt.send("STAT\n");
  EXPECT_EQ(at_prompt.until(prompt), status_text("tick") + prompt);
  close(silent);
  EXPECT_EQ(running.finish(), 0);
  EXPECT_EQ(read_file(trace), "");  // never stopped: the line after GO never ran
}

// A crash that waits for an operator (DBG_FAULT=prompt) is listed as held at
// its FAULT prompt; an operator who comes gets that prompt.
TEST(MonitorConsole, ACrashWaitingForAnOperatorIsListedStoppedAtFault) {
  scratch_dir dir;
  const char stand_aside[] =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  int null = open("/dev/null", O_RDWR);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = spawn(
      {CRASH_HOST_PATH},
      {"CRASH=segv", std::string("ASAN_OPTIONS=") + stand_aside,
       std::string("TSAN_OPTIONS=") + stand_aside + ":halt_on_error=1:report_signal_unsafe=0",
       "DBG_CONSOLE=unix", "DBG_FAULT=prompt", "DBG_COMMANDS=GO", "XDG_RUNTIME_DIR=" + dir.path()},
      null, null, err[1]);
  close(null);
  close(err[1]);
  std::string buffered, sock = sock_of(dir, pid);
  EXPECT_EQ(read_up_to(err[0], buffered, "\n", 30, nullptr),
            "monitor: waiting 60 s for an operator at " + sock + "\n");
  EXPECT_EQ(run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out,
            listed(pid, "crash_host stopped at FAULT"));
  EXPECT_EQ(run_client({"--list", "--json"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out,
            "{\"pid\":" + pid_text(pid) + ",\"program\":\"crash_host\",\"user\":\"" + user_name() +
                "\",\"state\":\"fault\"}\n");
  {
    peer op(sock);
    EXPECT_EQ(op.until(prompt).substr(0, 16), "\nFAULT: SIGSEGV ");
    EXPECT_EQ(run_client({"--list"}, {"XDG_RUNTIME_DIR=" + dir.path()}).out,
              listed(pid, "crash_host stopped at FAULT"));
    op.send("GO\n");
    op.rest();
  }
  EXPECT_EQ(wait_exit(pid), 128 + SIGSEGV);
  close(err[0]);
}

// ===== -c =====

// The lines of text, those of records ("PID: tick ...") left out: how many
// pass before the monitor hangs up depends on the moment.
std::vector<std::string> answer_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(": tick tick ") == std::string::npos) lines.push_back(line);
  return lines;
}

TEST(MonitorConsole, CommandsRunInEveryProgramAtOnce) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::vector<std::unique_ptr<placed_host>> hosts;
  for (int i = 0; i < 4; i++)
    hosts.push_back(std::make_unique<placed_host>(dir, "h" + std::to_string(i)));
  run_output r = run_client({"-c", "TRACE 2 net*;LEVEL 3", "--all"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Each program's lines whole and in their order, whatever the order of
  // the programs.
  std::map<std::string, std::vector<std::string>> by_pid;
  for (const std::string &line : answer_lines(r.out)) {
    std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    by_pid[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  ASSERT_EQ(by_pid.size(), hosts.size());
  for (const auto &h : hosts)
    EXPECT_EQ(by_pid[pid_text(h->pid)],
              (std::vector<std::string>{"STOPPED AT tick", "TRACES AT:", " 1 *", " 2 net*"}));
  // The settings are there: STAT in two of them, named by process id and
  // by path; the others ran on.
  r = run_client({"-c", "STAT", pid_text(hosts[0]->pid), hosts[1]->sock}, env);
  EXPECT_EQ(r.status, 0);
  for (int i = 0; i < 2; i++) {
    std::string p = pid_text(hosts[static_cast<std::size_t>(i)]->pid) + ": ";
    std::vector<std::string> lines;
    for (const std::string &line : answer_lines(r.out))
      if (line.rfind(p, 0) == 0) lines.push_back(line.substr(p.size()));
    std::string zero(2 * sizeof(void *), '0');
    EXPECT_EQ(lines,
              (std::vector<std::string>{"STOPPED AT tick", "STOPPED AT: tick  skip count =0",
                                        "STOPS AT:", "TRACES AT:", " 1 *", " 2 net*",
                                        "NOW WATCHING: 1=" + zero + " 2=" + zero + " 3=" + zero,
                                        "MODES: watch = O, stack check = O, trace = C",
                                        "TRACE CONTROLS: gran = 1, skip = 0, level = 3"}));
  }
  // A target that cannot be reached fails alone; the others run all the same.
  r = run_client(
      {"-c", "LEVEL 0", pid_text(hosts[2]->pid), dir.file("none"), pid_text(hosts[3]->pid)}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir.file("none") + ": no such socket\n");
  EXPECT_EQ(answer_lines(r.out).size(), 2u) << r.out;
  // A command that resumes the program ends the lines; nothing is added.
  r = run_client({"-c", "QUIT", pid_text(hosts[2]->pid)}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(answer_lines(r.out),
            (std::vector<std::string>{pid_text(hosts[2]->pid) + ": STOPPED AT tick"}));
  for (const auto &h : hosts) EXPECT_EQ(h->finish(), 0);
  r = run_client({"-c", "STAT", "--all"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "monitor-console: no monitored process of yours in " + folder_in(dir) + "\n");
}

// The values of options in every form getopt_long takes, options after the
// targets as well, against real hosts.
// TRCMD with %p through -c --all: every process its own file, which its
// STAT names with its id.
TEST(MonitorConsole, TrcmdWithPercentPGivesEveryProcessItsOwnFile) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::vector<std::unique_ptr<placed_host>> hosts;
  for (int i = 0; i < 3; i++)
    hosts.push_back(std::make_unique<placed_host>(dir, "h" + std::to_string(i)));
  run_output r = run_client({"-c", "TRCMD B " + dir.file("svc-%p.log") + ";LEVEL 1", "--all"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_client({"-c", "STAT", "--all"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // Each program's lines, in their order.
  std::map<std::string, std::string> by_pid;
  for (const std::string &line : answer_lines(r.out)) {
    std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    by_pid[line.substr(0, colon)] += line.substr(colon + 2) + "\n";
  }
  std::vector<std::string> files;
  for (const auto &h : hosts) {
    files.push_back(dir.file("svc-" + pid_text(h->pid) + ".log"));
    EXPECT_NE(by_pid[pid_text(h->pid)].find("MODES: watch = O, stack check = O, trace = B\nTRACE FILE: " +
                                            files.back() + "\nTRACE CONTROLS:"),
              std::string::npos)
        << by_pid[pid_text(h->pid)];
  }
  for (const auto &h : hosts) EXPECT_EQ(h->finish(), 0);
  for (const std::string &f : files) EXPECT_EQ(read_file(f).substr(0, 11), "\ntick tick ") << f;
}

TEST(MonitorConsole, OptionValuesInEveryForm) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  placed_host host(dir, "host");
  std::string pid = pid_text(host.pid);
  // Each form sets a level of its own, which STAT then shows.
  const std::vector<std::string> forms[] = {
      {"-cLEVEL 1;STAT", pid},
      {"-c", "LEVEL 2;STAT", "--wait=3", pid},
      {"--commands=LEVEL 3;STAT", "--wait", "3", pid},
      {"--wait=3", pid, "-c", "LEVEL 4;STAT"},
      {"--com", "LEVEL 5;STAT", "--", pid},
  };
  int level = 0;
  for (const std::vector<std::string> &args : forms) {
    level++;
    run_output r = run_client(args, env);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    std::vector<std::string> lines = answer_lines(r.out);
    ASSERT_FALSE(lines.empty()) << args[0];
    EXPECT_EQ(lines.back(),
              pid + ": TRACE CONTROLS: gran = 1, skip = 0, level = " + std::to_string(level))
        << args[0] << "\n" << r.out;
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(MonitorConsole, AProgramThatReachesNoCheckpointIsGivenUpAndRunsOnUndisturbed) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  std::string trace = dir.file("trace.txt");
  placed_host held(dir, "held", true, "TRCMD F " + trace + ";GO;LEVEL 1");
  placed_host ticking(dir, "ticking");
  long start = now_ms();
  run_output r =
      run_client({"-c", "STAT", "--wait", "1", pid_text(held.pid), pid_text(ticking.pid)}, env);
  long took = now_ms() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, pid_text(held.pid) + ": no checkpoint within 1 s\n");
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 10000);
  // The other one ran the command; of the held one, nothing.
  std::vector<std::string> lines = answer_lines(r.out);
  ASSERT_FALSE(lines.empty());
  for (const std::string &line : lines)
    EXPECT_EQ(line.rfind(pid_text(ticking.pid) + ": ", 0), 0u) << line;
  EXPECT_EQ(run_client({"--list"}, env).out, listed(held.pid, "console_host running") +
                                                 listed(ticking.pid, "console_host running"));
  // Released, it passes its checkpoints with no stop: the line left after
  // GO, which the next prompt would run, never runs.
  held.release();
  pause_ms(200);
  EXPECT_EQ(held.finish(), 0);
  EXPECT_EQ(read_file(trace), "");
  EXPECT_EQ(ticking.finish(), 0);
}

// ===== -c and targets that end =====

// The answer lines of each process, by its id as the client prefixed them.
std::map<std::string, std::vector<std::string>> lines_by_pid(const std::string &out) {
  std::map<std::string, std::vector<std::string>> by_pid;
  for (const std::string &line : answer_lines(out)) {
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    by_pid[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return by_pid;
}

// The lines of a text, sorted.
std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// True when process pid has the file at path open.
bool holds_open(pid_t pid, const std::string &path) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
  }
  closedir(d);
  return found;
}

// A status file of level 3 and nothing else set.
std::string level_3_status() {
  std::string z(2 * sizeof(void *), '0');
  return "0\n0\n3\n1\n0\n0\n0\n" + z + "\n" + z + "\n" + z + "\n0\n0\n0\n" + std::string(10, '\n') +
         "*\n" + std::string(9, '\n');
}

// Targets killed while their LOAD waits on a FIFO, among others that run
// the commands: each killed one is a failure of its own ("ended while they
// ran"), the exit status is 1, and the others ran every command.  Each host
// runs in a folder of its own, whose s.dat is a FIFO for those killed and a
// status file for the others.
TEST(MonitorConsole, ATargetKilledBeforeItsLastCommandIsAFailure) {
  struct {
    int hosts, killed;
  } cases[] = {{1, 1}, {40, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.killed) + " of " + std::to_string(c.hosts) + " killed");
    scratch_dir dir;
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
    std::vector<std::unique_ptr<placed_host>> hosts;
    std::vector<int> writers;  // the FIFOs held open for writing, so that LOAD waits on them
    for (int i = 0; i < c.hosts; i++) {
      std::string cwd = dir.file("h" + std::to_string(i)), file = cwd + "/s.dat";
      ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
      if (i < c.killed) {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        writers.push_back(open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
      } else {
        write_file(file, level_3_status());
      }
      hosts.push_back(std::make_unique<placed_host>(dir, "h" + std::to_string(i), false, "", cwd));
    }
    run_output r;
    std::atomic<bool> client_done{false};
    std::thread client([&] {
      r = run_client({"-c", "LOAD s.dat;STAT", "--all"}, env);
      client_done = true;
    });
    // Each host to be killed is killed once its LOAD has the FIFO open; a
    // byte now and then keeps LOAD from giving up on a silent writer.
    std::vector<bool> killed(static_cast<std::size_t>(c.killed), false);
    long end = now_ms() + 30000, fed = 0;
    for (int left = c.killed; left > 0 && !client_done && now_ms() < end; pause_ms(1)) {
      bool feed = now_ms() - fed >= 100;
      if (feed) fed = now_ms();
      for (int i = 0; i < c.killed; i++) {
        std::size_t k = static_cast<std::size_t>(i);
        if (killed[k]) continue;
        if (holds_open(hosts[k]->pid, dir.file("h" + std::to_string(i)) + "/s.dat")) {
          kill(hosts[k]->pid, SIGKILL);
          killed[k] = true;
          left--;
        } else if (feed && write(writers[k], "0", 1) != 1) {
          ADD_FAILURE() << "cannot write into the FIFO of host " << i;
        }
      }
    }
    client.join();
    for (int fd : writers) close(fd);
    EXPECT_EQ(std::count(killed.begin(), killed.end(), true), c.killed);
    EXPECT_EQ(r.status, 1);
    std::string want_err;
    for (int i = 0; i < c.killed; i++)
      want_err += pid_text(hosts[static_cast<std::size_t>(i)]->pid) + ": ended while they ran\n";
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(want_err));
    auto by_pid = lines_by_pid(r.out);
    for (int i = 0; i < c.hosts; i++) {
      const placed_host &h = *hosts[static_cast<std::size_t>(i)];
      const std::vector<std::string> &lines = by_pid[pid_text(h.pid)];
      if (i < c.killed) {
        EXPECT_EQ(lines, std::vector<std::string>{"STOPPED AT tick"}) << r.out;
      } else {
        ASSERT_FALSE(lines.empty()) << r.out;
        EXPECT_EQ(lines.front(), "STOPPED AT tick");
        EXPECT_EQ(lines.back(), "TRACE CONTROLS: gran = 1, skip = 0, level = 3") << r.out;
      }
    }
    for (int i = 0; i < c.hosts; i++)
      EXPECT_EQ(hosts[static_cast<std::size_t>(i)]->finish(), i < c.killed ? 128 + SIGKILL : 0);
  }
}

// How far a target got is told by the marks it answered: a socket of the
// test's own stands for the program, stops, answers as many of the client's
// marks as the case says, then hangs up.
TEST(MonitorConsole, TheMarksAnsweredTellHowFarATargetGot) {
  struct {
    int marks;        // answered before the hang-up
    int status;       // the client's
    std::string err;  // after "PID: "
  } cases[] = {
      {0, 1, "ended before the commands ran\n"},
      {1, 1, "ended while they ran\n"},
      {2, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.marks) + " marks answered");
    scratch_dir dir;
    std::string path = dir.file("fake.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::vector<std::string> got;  // the lines that the client sent
    std::thread program([&] {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string stop = "\nSTOPPED AT tick\nDBG>> ", buffered;
      ::send(fd, stop.data(), stop.size(), MSG_NOSIGNAL);
      int answered = 0;
      for (bool ended = false; answered < c.marks && !ended;) {
        std::string line = read_up_to(fd, buffered, "\n", 30, &ended);
        if (line.empty()) break;
        line.pop_back();
        got.push_back(line);
        std::string answer = line.rfind(monitor::mark_prefix, 0) == 0 ? "\n" + line : "";
        if (!answer.empty()) answered++;
        answer += "\nDBG>> ";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(fd);
    });
    run_output r = run_client({"-c", "LEVEL 3;STAT", path}, {"XDG_RUNTIME_DIR=" + dir.path()});
    program.join();
    close(listener);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err.empty() ? "" : pid_text(getpid()) + ": " + c.err);
    EXPECT_EQ(r.out, pid_text(getpid()) + ": STOPPED AT tick\n");
    // What the client sent: a mark, the commands, a mark (and GO after it).
    if (c.marks == 2) {
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[0].rfind(monitor::mark_prefix, 0), 0u);
      EXPECT_EQ(got[1], "LEVEL 3");
      EXPECT_EQ(got[2], "STAT");
      EXPECT_EQ(got[3].rfind(monitor::mark_prefix, 0), 0u);
      EXPECT_NE(got[0], got[3]);
    }
  }
}

// ===== -c at a FAULT prompt =====

// A crash that waits for an operator (DBG_FAULT=prompt) takes the commands
// of -c at its FAULT prompt, named by its process id or found by --all: no
// GO is sent, not even the commands' own last GO, since a GO there ends the
// process, and the hang-up leaves the crash waiting for the next operator,
// who gets the report and the prompt again.  A program at a checkpoint, in
// the same --all, runs the commands and goes on as usual.
TEST(MonitorConsole, CommandsReachACrashAtItsFaultPromptAndLeaveItWaiting) {
  scratch_dir dir;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
  const char stand_aside[] =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  int null = open("/dev/null", O_RDWR);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = spawn(
      {CRASH_HOST_PATH},
      {"CRASH=segv", std::string("ASAN_OPTIONS=") + stand_aside,
       std::string("TSAN_OPTIONS=") + stand_aside + ":halt_on_error=1:report_signal_unsafe=0",
       "DBG_CONSOLE=unix", "DBG_FAULT=prompt", "DBG_COMMANDS=LEVEL 1;GO",
       "XDG_RUNTIME_DIR=" + dir.path()},
      null, null, err[1]);
  close(null);
  close(err[1]);
  std::string buffered, sock = sock_of(dir, pid), crashed = pid_text(pid);
  const std::string waiting = "monitor: waiting ([0-9]+) s for an operator at " + sock + "\n";
  EXPECT_EQ(read_up_to(err[0], buffered, "\n", 30, nullptr),
            "monitor: waiting 60 s for an operator at " + sock + "\n");
  placed_host running(dir, "running");
  struct {
    std::vector<std::string> args;
    std::vector<std::string> answers;  // of the crashed process, after its report
  } cases[] = {
      {{"-c", "THREADS;BT", crashed}, {"THREADS:"}},
      {{"-c", "STAT;GO", crashed}, {"STOPPED AT: FAULT  skip count =0"}},
      {{"-c", "STAT", "--all"}, {"STOPPED AT: FAULT  skip count =0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    run_output r = run_client(c.args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto by_pid = lines_by_pid(r.out);
    const std::vector<std::string> &lines = by_pid[crashed];
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines[0].rfind("FAULT: SIGSEGV at 0000000000000010 in thread ", 0), 0u) << r.out;
    auto answers = std::find(lines.begin(), lines.end(), c.answers[0]);
    EXPECT_NE(answers, lines.end()) << r.out;
    if (c.args[1] == "THREADS;BT") {
      // BT's frames follow THREADS's list.
      bool frame = false;
      for (auto it = answers; it != lines.end(); ++it) frame = frame || it->rfind("#0 ", 0) == 0;
      EXPECT_TRUE(frame) << r.out;
    }
    if (c.args[2] == "--all") {
      EXPECT_EQ(by_pid[pid_text(running.pid)].front(), "STOPPED AT tick") << r.out;
    }
    // The crash waits again, for the rest of its time, and is listed so.
    std::string again = read_up_to(err[0], buffered, "\n", 30, nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(again, m, std::regex(waiting))) << again;
    EXPECT_LE(std::stoi(m[1]), 60);
    EXPECT_EQ(run_client({"--list"}, env).out,
              listed(std::stoi(crashed), "crash_host stopped at FAULT") +
                  listed(running.pid, "console_host running"));
  }
  {
    peer op(sock);
    std::string report = op.until(prompt);
    EXPECT_EQ(report.substr(0, 16), "\nFAULT: SIGSEGV ") << report;
    op.send("GO\n");
    EXPECT_EQ(op.rest(), "\n");  // the last line ends; the process dies
  }
  EXPECT_EQ(wait_exit(pid), 128 + SIGSEGV);
  EXPECT_EQ(drain(err[0]), "");
  close(err[0]);
  EXPECT_EQ(running.finish(), 0);
}

}  // namespace
