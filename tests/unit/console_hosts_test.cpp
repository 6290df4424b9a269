// SPDX-License-Identifier: MIT
// console_hosts_test.cpp -- the console in programs as they really run: a
// trace folder that goes away under a break-in, a crash with nobody
// watching, one socket operator after another while records flow, commands
// files that never end a line, a filter with no console at all, and
// break-in signals next to the program's own handlers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

#include "console_helpers.h"
#include "harness.h"
#include "text.h"

namespace {

using namespace console_tests;

// The sanitizers' own fault handlers stand aside, as a host's would; the
// thread sanitizer is told that the crash handler reads symbols and writes
// with stdio by design.
const char stand_aside[] =
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
const std::vector<std::string> crash_env = {
    "CRASH=segv", std::string("ASAN_OPTIONS=") + stand_aside,
    std::string("TSAN_OPTIONS=") + stand_aside + ":halt_on_error=1:report_signal_unsafe=0"};

std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string> &more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// What a host run to its end wrote, and how it ended.
struct host_output {
  std::string out, err;  // its standard output and error
  int status;            // exit value, or 128 + signal number
};

// A host with its standard streams on files of dir (stdin holds `input`),
// run to its end.
host_output run_on_files(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &input, const scratch_dir &dir,
                         bool new_session = false) {
  write_file(dir.file("in"), input);
  int in = open(dir.file("in").c_str(), O_RDONLY);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = spawn(argv, env, in, out, err, new_session);
  close(in);
  close(out);
  close(err);
  host_output r;
  r.status = wait_exit(pid);
  r.out = read_file(dir.file("out"));
  r.err = read_file(dir.file("err"));
  return r;
}

// ===== A trace file whose folder goes away =====
// Every traced checkpoint then says "Cannot open" and ends with no stop, as
// a stop pattern's would; a break-in still opens the prompt there, and the
// operator can mend the trace mode.

TEST(LostTraceFolder, CtrlCStillOpensThePromptAtTheTerminal) {
  scratch_dir dir;
  std::string folder = dir.file("d"), trace = folder + "/t.txt";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  on_pty host({CONSOLE_HOST_PATH, "wait", dir.file("stop")},
              {"DBG_COMMANDS=LEVEL 1;TRCMD F " + trace + ";GO"});
  host.until("\ntick tick 3\n");
  // The folder goes away in one step: an unlink and then an rmdir would
  // race with the host, which creates the file again for its next record.
  ASSERT_EQ(rename(folder.c_str(), dir.file("gone").c_str()), 0);
  host.until("\nCannot open " + trace);
  host.type("\x03");
  std::string text = host.until(prompt);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\ntick tick [0-9]+\nCannot open " + trace + "\nSTOPPED AT tick\nDBG>> $")))
      << text;
  host.type("TRCMD C\n");
  EXPECT_EQ(host.until(prompt), prompt);
  host.type("STOP 1 done\n");
  host.until(prompt);
  host.type("GO\n");
  write_file(dir.file("stop"), "");
  text = host.until("\nSTOPPED AT done" + prompt);
  EXPECT_EQ(text.find("Cannot open"), std::string::npos) << text;
  host.type("GO\n");
  EXPECT_EQ(host.finish(), 0);
}

TEST(LostTraceFolder, ASocketOperatorStillGetsThePrompt) {
  scratch_dir dir;
  std::string folder = dir.file("d"), trace = folder + "/t.txt", sock = dir.file("s");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  int null = open("/dev/null", O_RDWR);
  pid_t pid = spawn({CONSOLE_HOST_PATH, "wait", dir.file("stop")},
                    {"DBG_CONSOLE=unix:" + sock, "DBG_COMMANDS=LEVEL 1;TRCMD F " + trace + ";GO"},
                    null, null, null);
  close(null);
  long end = now_ms() + 30000;
  while (read_file(trace).find("\ntick tick 3") == std::string::npos && now_ms() < end) pause_ms(2);
  // The folder goes away in one step: an unlink and then an rmdir would
  // race with the host, which creates the file again for its next record.
  ASSERT_EQ(rename(folder.c_str(), dir.file("gone").c_str()), 0);
  pause_ms(50);  // traced checkpoints that cannot open the file
  {
    peer op(sock);
    std::string text = op.until("\nSTOPPED AT tick" + prompt);
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\nCannot open " + trace + "\nSTOPPED AT tick\nDBG>> $")))
        << text;
    op.send("STAT\n");
    EXPECT_NE(op.until(prompt).find("trace = F"), std::string::npos);
    op.send("TRCMD C\n");
    EXPECT_EQ(op.until(prompt), prompt);
    op.send("GO\n");
    EXPECT_EQ(op.until("\ntick "), "\ntick ");  // on the console alone now
  }
  write_file(dir.file("stop"), "");
  EXPECT_EQ(wait_exit(pid), 0);
}

// ===== A crash with nobody watching =====

// The report as a host dies: the signal, the last records (the two of
// crash_segv), the backtrace, and a newline at its end.
const std::regex segv_report(
    "\nFAULT: SIGSEGV at 0+10 in thread [0-9]+\nLAST RECORDS:\ncrash tid = [0-9]+, "
    "&local = [0-9A-F]+\n\ncrash addr = 0+10\n(\n#[0-9]+ [0-9A-F]+[^\n]*)+\n");

TEST(CrashWithNobodyWatching, TheReportGoesToStandardError) {
  struct crash_case {
    const char *name;
    std::vector<std::string> env;  // besides CRASH and the sanitizers'
    bool new_session;              // no controlling terminal
    std::string err_before;        // standard error before the report
  };
  scratch_dir dir;
  std::string sock = dir.file("s");
  const crash_case cases[] = {
      {"socket, nobody connected", {"DBG_CONSOLE=unix:" + sock, "DBG_FAULT=report"}, false, ""},
      {"socket in prompt mode, nobody comes",
       {"DBG_CONSOLE=unix:" + sock, "DBG_FAULT=prompt", "DBG_FAULT_WAIT=1"},
       false,
       "monitor: waiting 1 s for an operator at " + sock + "\n"},
      {"no terminal",
       {"DBG_CONSOLE=tty", "DBG_FAULT=report"},
       true,
       "monitor: no terminal for the console\n"},
      {"no console", {"DBG_CONSOLE=none", "DBG_FAULT=report"}, false, ""},
      {"no console in prompt mode", {"DBG_CONSOLE=none", "DBG_FAULT=prompt"}, false, ""},
  };
  for (const crash_case &c : cases) {
    SCOPED_TRACE(c.name);
    host_output r =
        run_on_files({CRASH_HOST_PATH}, with(with(crash_env, c.env), {"DBG_COMMANDS=LEVEL 1;GO"}),
                     "GO\nGO\n", dir, c.new_session);
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.substr(0, c.err_before.size()), c.err_before) << r.err;
    EXPECT_TRUE(std::regex_match(r.err.substr(c.err_before.size()), segv_report)) << r.err;
    EXPECT_FALSE(file_exists(sock));
  }
}

// A crash in a host with two other threads, one asleep and one spinning:
// after the crashing thread's frames the report gives each other thread's,
// as BT * does, with its function named (the host exports its functions),
// and no thread of the monitor's.  On standard error with no console, on
// the console of standard output with one.
TEST(CrashWithNobodyWatching, TheReportGivesEveryOtherThreadsFrames) {
  struct report_case {
    const char *name;
    std::string console;
    bool on_stderr;
  };
  const report_case cases[] = {{"no console", "DBG_CONSOLE=none", true},
                               {"stdio console", "DBG_CONSOLE=stdio", false}};
  scratch_dir dir;
  for (const report_case &c : cases) {
    SCOPED_TRACE(c.name);
    host_output r = run_on_files({NONSTOP_HOST_PATH, "crash"}, with(crash_env, {c.console, "DBG_FAULT=report"}),
                                 "", dir);
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    const std::string &text = c.on_stderr ? r.err : r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\nFAULT: SIGSEGV at 0+10 in thread ([0-9]+)\nLAST RECORDS:")))
        << text;
    std::string crashing = m[1].str();
    std::string rest = text.substr(m.position(0) + m.length(0));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\n') << rest;
    rest.pop_back();
    // The sections: the crashing thread's frames, then one per other thread.
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      std::size_t next = rest.find("\nTHREAD ", at + 1);
      parts.push_back(rest.substr(at, next == std::string::npos ? next : next - at));
      if (next == std::string::npos) break;
      at = next;
    }
    ASSERT_EQ(parts.size(), 3u) << rest;
    const std::string frames = "(\n#[0-9]+ [0-9A-F]{16}[^\n]*)+";
    EXPECT_TRUE(std::regex_match(parts[0], std::regex("\n#0 [0-9A-F]{16} in crashing_here[^\n]*" + frames)))
        << parts[0];
    const char *names[2][2] = {{"sleeper", " in sleeping_here"}, {"spinner", " in spinning_here"}};
    std::string seen;
    for (int i = 0; i < 2; i++) {
      std::smatch t;
      ASSERT_TRUE(std::regex_match(parts[i + 1], t,
                                   std::regex(std::string("\nTHREAD ([0-9]+) ") + names[i][0] + " \\(running\\)" +
                                              frames)))
          << parts[i + 1];
      EXPECT_NE(t[1].str(), crashing);
      EXPECT_NE(t[1].str(), seen);
      seen = t[1].str();
      EXPECT_NE(parts[i + 1].find(names[i][1]), std::string::npos) << parts[i + 1];
    }
  }
}

TEST(CrashWithNobodyWatching, AnOperatorWhoConnectsDumpsTheCrashedFunctionsMemory) {
  scratch_dir dir;
  std::string sock = dir.file("s");
  int null = open("/dev/null", O_RDWR);
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = spawn(
      {CRASH_HOST_PATH},
      with(crash_env, {"DBG_CONSOLE=unix:" + sock, "DBG_FAULT=prompt", "DBG_COMMANDS=LEVEL 1;GO"}),
      null, null, err[1]);
  close(null);
  close(err[1]);
  std::string buffered;
  EXPECT_EQ(read_up_to(err[0], buffered, "\n", 30, nullptr),
            "monitor: waiting 60 s for an operator at " + sock + "\n");
  peer op(sock);
  std::string report = op.until(prompt);
  ASSERT_TRUE(std::regex_match(report.substr(0, report.size() - prompt.size()) + "\n", segv_report))
      << report;
  std::string local = between(report, "&local = ", "\n");
  op.send("DUMP 4 " + local + "\n");
  EXPECT_EQ(op.until(prompt).substr(0, 1 + local.size() + 12), "\n" + local + "-2a 00 00 00");
  op.send("GO\n");
  EXPECT_EQ(op.rest(), "\n");  // the last line ends; the process dies
  EXPECT_EQ(wait_exit(pid), 128 + SIGSEGV);
  EXPECT_EQ(drain(err[0]), "");
  close(err[0]);
  EXPECT_FALSE(file_exists(sock));
}

// ===== One socket operator after another =====

// Sixty sessions while four threads write records without a pause: each
// operator who connects right after the one before sent GO and hung up is
// taken, and its session begins with a whole record.  Every other operator
// types GO ahead, before the prompt shows.
TEST(SocketSessions, EachOperatorIsTakenAtARecordBoundary) {
  scratch_dir dir;
  std::string sock = dir.file("s"), stop = dir.file("stop");
  int null = open("/dev/null", O_RDWR);
  pid_t pid =
      spawn({CONSOLE_HOST_PATH, "storm", stop}, {"DBG_CONSOLE=unix:" + sock}, null, null, null);
  close(null);
  {
    peer first(sock);
    EXPECT_EQ(first.until(prompt), "\nSTOPPED AT tick" + prompt);
    first.send("LEVEL 1\nGO\n");
  }
  const std::regex session("(\ntick tick [0-9]+)*\nSTOPPED AT tick\nDBG>> ");
  int busy = 0, cut = 0;
  for (int i = 0; i < 60; i++) {
    peer op(sock);
    if (i % 2) op.send("GO\n");  // typed ahead, before the prompt shows
    std::string text = op.until("\nSTOPPED AT tick" + prompt);
    if (text == "\nConsole busy\n")
      busy++;
    else if (!std::regex_match(text, session))
      cut++;
    EXPECT_TRUE(std::regex_match(text, session)) << "session " << i << ": " << text.substr(0, 200);
    if (i % 2 == 0) op.send("GO\n");
  }
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(cut, 0);
  write_file(stop, "");
  EXPECT_EQ(wait_exit(pid), 0);
}

// ===== Commands files =====

TEST(CommandsFile, ALineThatNeverEndsEndsTheFile) {
  scratch_dir dir;
  std::string cmds = dir.file("cmds");
  const std::string trace_answer = "TRACE 2 zz\nTRACES AT:\n 1 *\n 2 zz";
  struct file_case {
    const char *name;
    std::string file;  // the file's name, "" for cmds
    std::string text;  // what cmds holds
    std::string out;   // the whole standard output, with stdin "GO\n"
  };
  const file_case cases[] = {
      {"/dev/zero", "/dev/zero", "", prompt + "\nCannot read /dev/zero" + result_line},
      {"a line of 4,097 characters", "",
       "TRACE 2 zz\n" + std::string(4097, 'x') + "\nTRACE 3 yy\nGO\n",
       prompt + trace_answer + prompt + "\nCannot read " + cmds + result_line},
      {"a line of 4,096 characters runs", "", "TRACE 2 zz\n" + std::string(4096, 'x') + "\nGO\n",
       // The echo of a line too long for a command shows what the command saw of it.
       prompt + trace_answer + prompt + std::string(127, 'x') + "\nSYNTAX ERROR" + prompt + "GO" +
           result_line},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.file.empty() ? cmds : c.file;
    if (c.file.empty()) write_file(cmds, c.text);
    long start = now_ms();
    host_output r = run_on_files({TESTDRV_PATH}, {"DBG_COMMANDS=@" + name}, "GO\n", dir);
    EXPECT_LT(now_ms() - start, 10000);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(CommandsFile, ALongFileOfOrdinaryLinesRunsWhole) {
  scratch_dir dir;
  std::string text;
  // Commands that change no published setting, so that the file's length
  // and not the publication's cost is what the test is about.
  for (int i = 0; i < 20000; i++) text += i % 2 ? "TSKIP 0\n" : "TSKIP 2\n";
  write_file(dir.file("cmds"), text + "GO\n");
  host_output r = run_on_files({TESTDRV_PATH}, {"DBG_COMMANDS=@" + dir.file("cmds")}, "", dir);
  EXPECT_EQ(count_of(r.out, prompt + "TSKIP "), 20000u);
  EXPECT_EQ(r.out.substr(r.out.size() - prompt.size() - 2 - result_line.size()),
            prompt + "GO" + result_line);  // at level 0 the driver writes no record
  EXPECT_EQ(r.status, 0);
}

// ===== No console =====

// A filter with no console: its data pass as without the monitor, the
// scripted commands run, and every record is in the trace file.
TEST(NoConsole, AFilterCopiesItsDataAndTracesIntoTheFile) {
  scratch_dir dir;
  std::string data;
  unsigned x = 12345;
  for (int i = 0; i < (1 << 20); i++) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 24);
  }
  const std::string commands = "\nGO\nQUIT\nSTAT\nDBG>> \n\n";  // what reads like commands
  data.replace(1000, commands.size(), commands);
  std::string trace = dir.file("t.log");
  host_output r = run_on_files(
      {CONSOLE_HOST_PATH, "filter"},
      {"DBG_CONSOLE=none", "DBG_COMMANDS=LEVEL 3;TRCMD F " + trace + ";GO"}, data, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == data) << "the output differs from the input";
  ASSERT_EQ(r.out.size(), data.size());
  EXPECT_EQ(r.err, "");
  std::string records;
  for (long n = 4096; n <= (1 << 20); n += 4096)
    records += "\nchunk " + std::to_string(n) + " bytes";
  records += "\ndone 1048576 bytes in all";
  EXPECT_EQ(read_file(trace), records);
}

TEST(NoConsole, EveryPromptIsGo) {
  scratch_dir dir;
  // The test driver stops at u; with no console the stop goes on at once.
  host_output r = run_on_files({TESTDRV_PATH}, {"DBG_CONSOLE=none", "DBG_COMMANDS=STOP 1 u;GO"},
                               "STAT\nQUIT\n", dir);
  EXPECT_EQ(r.out, result_line);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ===== Break-in signals =====

TEST(BreakSignals, CtrlBackslashBreaksInWhenTheProgramTookCtrlC) {
  on_pty host({CONSOLE_HOST_PATH, "pause-late"}, {"DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  host.type("\x03");  // the program's own now
  EXPECT_EQ(host.until("\nready\n"), "host\nwoke\n\nready\n");
  host.type("\x1c");
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
  host.type("GO\n");
  EXPECT_EQ(host.until("\nready\n"),
            "\nmonitor: the program replaced the SIGINT handler; break in with Ctrl-\\ or "
            "monitor-console\nready\n");
  host.type("\x1c");
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
  host.type("GO\n");  // said once only
  EXPECT_EQ(host.until("\nready\n"), "\nready\n");
}

TEST(BreakSignals, ASecondCtrlBackslashBeforeAnyCheckpointTakesItsDefaultAction) {
  rlimit no_core = {0, 0};
  rlimit saved;
  getrlimit(RLIMIT_CORE, &saved);
  setrlimit(RLIMIT_CORE, &no_core);  // the children dump no core
  on_pty host({CONSOLE_HOST_PATH, "pause-quiet"}, {"DBG_COMMANDS=GO"});
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  host.type("\x1c");
  EXPECT_EQ(host.until("woke\n"), "woke\n");
  host.type("\x1c");
  EXPECT_EQ(host.finish(), 128 + SIGQUIT);
}

// A host on pipes (no terminal), broken into by the signal of DBG_BREAK.
struct piped_host {
  piped_host(const std::string &mode, const std::vector<std::string> &env) {
    int in[2], out[2], err[2];
    // Close-on-exec: the host holds no writer of its own input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      ADD_FAILURE() << "no pipes";
    pid = spawn({CONSOLE_HOST_PATH, mode}, env, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to = in[1];
    from = out[0];
    errors = err[0];
  }
  ~piped_host() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_exit(pid);
    }
    close(to);
    close(from);
    close(errors);
  }
  std::string until(const std::string &end) { return read_up_to(from, buffered, end, 30, nullptr); }
  void type(const std::string &text) {
    if (write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "cannot type";
  }
  int finish() {
    int status = wait_exit(pid);
    pid = -1;
    return status;
  }
  pid_t pid = -1;
  int to = -1, from = -1, errors = -1;
  std::string buffered;
};

TEST(BreakSignals, TheSignalOfDbgBreakBreaksInFromAnywhere) {
  piped_host host("pause", {"DBG_BREAK=SIGUSR2", "DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  kill(host.pid, SIGUSR2);
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
  host.type("GO\n");
  EXPECT_EQ(host.until("\nready\n"), "\nready\n");
  kill(host.pid, SIGUSR2);
  EXPECT_EQ(host.until(prompt), "woke\n\nSTOPPED AT woken" + prompt);
  close(host.to);  // the end of input: GO from now on
  host.to = -1;
  host.until("\nready\n");
  kill(host.pid, SIGTERM);
  EXPECT_EQ(host.finish(), 128 + SIGTERM);
  EXPECT_EQ(drain(host.errors), "");
}

TEST(BreakSignals, ASecondSignalOfDbgBreakBeforeAnyCheckpointEndsTheProgram) {
  piped_host host("pause-quiet", {"DBG_BREAK=USR2", "DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  kill(host.pid, SIGUSR2);
  EXPECT_EQ(host.until("woke\n"), "woke\n");
  kill(host.pid, SIGUSR2);
  EXPECT_EQ(host.finish(), 128 + SIGUSR2);
}

TEST(BreakSignals, ASignalThatTheProgramHandlesStaysItsOwn) {
  piped_host host("pause-own-usr2", {"DBG_BREAK=SIGUSR2", "DBG_COMMANDS=GO"});
  EXPECT_EQ(host.until("\nready\n"), prompt + "GO\nready\n");
  kill(host.pid, SIGUSR2);
  EXPECT_EQ(host.until("\nready\n"), "host\nwoke\n\nready\n");
  kill(host.pid, SIGTERM);
  EXPECT_EQ(host.finish(), 128 + SIGTERM);
  EXPECT_EQ(drain(host.errors), "monitor: SIGUSR2 is the program's own; no break-in by it\n");
}

TEST(BreakSignals, ANameThatCannotBreakInIsSaid) {
  scratch_dir dir;
  host_output r = run_on_files({TESTDRV_PATH}, {"DBG_BREAK=SIGSEGV"}, "GO\n", dir);
  EXPECT_EQ(r.err, "monitor: no break-in by SIGSEGV\n");
  EXPECT_EQ(r.out, prompt + result_line);
}

}  // namespace
