// SPDX-License-Identifier: MIT
// survive_test.cpp -- BT and the crash report where the stack cannot be
// trusted: a smashed return address, a call through a wild or a null
// function pointer (with each kind of console), and a stopped thread whose
// code has been unloaded (and another object loaded in its place).  Each
// runs a real process; the addresses are the run's own.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console_helpers.h"
#include "harness.h"
#include "text.h"

namespace {

using namespace console_tests;

const std::string cannot_read = "\n(the stack cannot be read further)";

// Text as a regular expression that matches it alone.
std::string literal(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}
const std::string hex_addr = "[0-9A-F]{" + std::to_string(2 * sizeof(void *)) + "}";

// The number of the one line of the file that holds `text`.
int line_of(const std::string &path, const std::string &text) {
  std::istringstream in(read_file(path));
  std::string line;
  int number = 0, found = 0, hits = 0;
  while (std::getline(in, line)) {
    number++;
    if (line.find(text) != std::string::npos) found = number, hits++;
  }
  EXPECT_EQ(hits, 1) << "\"" << text << "\" in " << path;
  return found;
}

// " in <function> at <file>:<line of text>" where libdw names frames, else
// nothing (static functions have no dynamic symbol): a regular expression.
std::string named(const std::string &function, const std::string &file, const std::string &text) {
#ifdef MONITOR_HAS_LIBDW
  return literal(" in " + function + " at " + file + ":" + std::to_string(line_of(file, text)));
#else
  (void)function, (void)file, (void)text;
  return "";
#endif
}

std::string addr_text(unsigned long long a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void *)), a);
  return buf;
}

// ===== A smashed return address =====

// A function overwrites its saved return address, as a buffer overflow
// would, and stops: STACK shows the bad address, BT the function's own frame
// and then the bad address, where the walk ends and says so; the function
// puts the address back and the program ends normally.
TEST(Survive, BtOfASmashedReturnAddressAnswersAndTheProgramGoesOn) {
  const std::string src = SURVIVE_HOST_SOURCE;
  for (unsigned long long bad : {0x1000ull, 0x4141414141414141ull, 0x7fff00000000ull}) {
    std::string text = addr_text(bad);
    SCOPED_TRACE(text);
    setenv("SURVIVE", "smash", 1);
    setenv("SMASH_ADDR", text.c_str(), 1);
    run_result r = run_program(SURVIVE_HOST_PATH, "STOP 1 smashed\nGO\nSTACK\nBT\nGO\n");
    unsetenv("SURVIVE");
    unsetenv("SMASH_ADDR");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string stack = between(r.out, "\nSTOPPED AT smashed" + P, P);
    EXPECT_NE(stack.find("Ret.addr.: " + text), std::string::npos) << r.out;
    std::string bt = between(r.out, stack + P, P);
    std::regex want("\n#0 " + hex_addr + named("smashed", src, "dbg(\"smashed\"") + "\n#1 " + text +
                    literal(cannot_read));
    EXPECT_TRUE(std::regex_match(bt, want)) << bt;
    EXPECT_NE(r.out.find(P + "\nhost: returned normally\n"), std::string::npos) << r.out;
  }
}

// ===== A call through a bad function pointer =====

const char stand_aside[] =
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";

// The report of a call through a bad pointer, wherever it goes: the fault at
// the pointer, the records written before, and the frames of the pointer,
// of crash_call at the call and of its callers out to main.
TEST(Survive, CrashThroughABadFunctionPointerReportsTheCallersWithEachConsole) {
  const std::string src = CRASH_HOST_SOURCE;
  scratch_dir dir;
  const std::string sock = dir.file("s");
  const struct {
    const char *kind;
    unsigned long long addr;
  } calls[] = {{"wild", 0x1000}, {"null", 0}};
  const struct {
    const char *name;
    std::vector<std::string> env;
    bool on_stdout;    // the report goes to standard output (the console), else to standard error
    bool new_session;  // no controlling terminal
  } consoles[] = {
      {"stdio", {"DBG_CONSOLE=stdio"}, true, false},
      {"none", {"DBG_CONSOLE=none"}, false, false},
      {"socket, nobody connected", {"DBG_CONSOLE=unix:" + sock}, false, false},
      {"tty, no terminal", {"DBG_CONSOLE=tty"}, false, true},
  };
  for (const auto &call : calls)
    for (const auto &console : consoles) {
      SCOPED_TRACE(std::string(call.kind) + ", " + console.name);
      std::vector<std::string> env = console.env;
      for (std::string e : {std::string("CRASH=") + call.kind, std::string("DBG_FAULT=report"),
                            std::string("DBG_COMMANDS=LEVEL 1;GO"),
                            std::string("ASAN_OPTIONS=") + stand_aside,
                            std::string("TSAN_OPTIONS=") + stand_aside +
                                ":halt_on_error=1:report_signal_unsafe=0"})
        env.push_back(e);
      run_output r = run_on({CRASH_HOST_PATH}, env, open("/dev/null", O_RDONLY), console.new_session);
      EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out << r.err;
      const std::string &text = console.on_stdout ? r.out : r.err;
      std::string a = addr_text(call.addr);
      std::string records = "\ncrash tid = ([0-9]+), &local = " + hex_addr + "\n\ncrash addr = " + a + "\n";
      std::regex report("\nFAULT: SIGSEGV at " + a + " in thread ([0-9]+)\nLAST RECORDS:" + records +
                        "\n#0 " + a + "\n#1 " + hex_addr + named("crash_call", src, "  fn();") +
                        "\n#2 " + hex_addr +
                        named(std::string("crash_") + call.kind, src,
                              std::string("crash_call(") + (call.addr ? "(void (*)(void))0x1000" : "NULL")) +
                        "\n#3 " + hex_addr +
                        named("main", src, std::string("crash_") + call.kind + "();") + "\n$");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, report)) << text;
      EXPECT_EQ(m[1], m[2]) << "the thread that wrote the records is the one that faulted";
      if (console.on_stdout) {
        // The records reached the console before the report.
        EXPECT_NE(text.substr(0, m.position(0)).find("\ncrash addr = "), std::string::npos) << text;
      }
    }
}

// ===== A thread stopped in code that is unloaded =====

// A second thread stops in a shared object, which the main thread then
// unloads: BT answers with the one frame it can see, and the labels that
// THREADS and STAT show are those of the checkpoint (kept from when it was
// reached), also where another object is loaded in the first one's place.
// The process then ends from the main thread, since the stopped thread would
// return into code that is gone.
TEST(Survive, AThreadStoppedInUnloadedCode) {
  for (bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "another object loaded" : "unloaded");
    scratch_dir dir;
    setenv("SURVIVE", "unload", 1);
    setenv("SURVIVE_DIR", dir.path().c_str(), 1);
    if (reload) setenv("SURVIVE_RELOAD", "1", 1);
    session s(SURVIVE_HOST_PATH);
    for (const char *name : {"SURVIVE", "SURVIVE_DIR", "SURVIVE_RELOAD"}) unsetenv(name);
    s.until_prompt();
    s.send("STOP 1 in_plugin_a");
    s.until_prompt();
    s.send("GO");
    std::string stop = s.until_prompt();
    ASSERT_NE(stop.find("\nSTOPPED AT in_plugin_a" + P), std::string::npos) << s.transcript();
    s.send("STAT");
    std::string stat = s.until_prompt();
    s.send("THREADS");
    std::string threads = s.until_prompt();
    write_file(dir.file("unload"), "");
    long end = now_ms() + 30000;
    while (!file_exists(dir.file("unloaded")) && now_ms() < end) pause_ms(5);
    ASSERT_TRUE(file_exists(dir.file("unloaded"))) << s.transcript();
    // Nothing of the stopped thread's code is mapped now (or another's is).
    s.send("BT");
    std::string bt = s.until_prompt();
    if (reload) {
      // The host's line about where the other object lies (read already, or
      // first in the answer).
      ASSERT_NE(s.transcript().find("\nhost: b "), std::string::npos) << s.transcript();
      std::size_t host = bt.find("\nhost: b ");
      if (host != std::string::npos) bt.erase(host, bt.find('\n', host + 1) + 1 - host);
      EXPECT_EQ(bt.substr(0, 4), "\n#0 ") << bt;
    } else {
      EXPECT_TRUE(std::regex_match(bt, std::regex("\n#0 " + hex_addr + literal(cannot_read + P)))) << bt;
    }
    s.send("STAT");
    EXPECT_EQ(s.until_prompt(), stat) << s.transcript();
    s.send("THREADS");
    EXPECT_EQ(s.until_prompt(), threads) << s.transcript();
    EXPECT_NE(stat.find("\nSTOPPED AT: in_plugin_a "), std::string::npos) << stat;
    EXPECT_NE(threads.find(" in_plugin_a" + P), std::string::npos) << threads;
    // The host ends itself (its output ends), before its input does.
    write_file(dir.file("end"), "");
    s.until_prompt();
    EXPECT_EQ(s.finish(), 0) << s.transcript();
  }
}

// ===== A crash handler of the program's own =====

const std::string replaced_segv =
    "monitor: the program replaced the SIGSEGV handler; DBG_FAULT gives no report for it\n";

std::vector<std::string> crash_env(std::vector<std::string> more) {
  more.push_back(std::string("ASAN_OPTIONS=") + stand_aside);
  more.push_back(std::string("TSAN_OPTIONS=") + stand_aside + ":halt_on_error=1:report_signal_unsafe=0");
  return more;
}

// The program installs its own SIGSEGV handler after dbg_init and runs on
// with no prompt and no publication: the monitor's thread sees it and says
// so once on standard error (the host crashes only once it has), and the
// program's handler, not the monitor's report, runs at the crash.
TEST(Survive, AHandlerReplacedWhileTheProgramRunsIsSaidOnce) {
  scratch_dir dir;
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  int in = open("/dev/null", O_RDONLY);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = spawn({CRASH_HOST_PATH},
                    crash_env({"CRASH=segv", "DBG_FAULT=report", "REPLACE_HANDLER=1",
                               "WAIT_FILE=" + dir.file("go"), "DBG_COMMANDS=LEVEL 1;GO"}),
                    in, out, err[1]);
  close(in);
  close(out);
  close(err[1]);
  std::string buffered;
  EXPECT_EQ(read_up_to(err[0], buffered, "\n", 30, nullptr), replaced_segv);
  write_file(dir.file("go"), "");
  EXPECT_EQ(wait_exit(pid), 3);
  EXPECT_EQ(buffered + drain(err[0]), "") << "said once";
  close(err[0]);
  std::string text = read_file(dir.file("out"));
  EXPECT_NE(text.find("\ncrash addr = 0000000000000010\n\nhost's own handler\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("FAULT"), std::string::npos) << text;
}

// Replaced before a prompt closes: said as it closes, once, however many
// prompts follow; a host whose handler calls dbg_fault_report gets the
// monitor's report (on the console, or on standard error where there is
// none; frames named from the dynamic symbol tables alone where nothing was
// loaded) and then goes on in its own handler.
TEST(Survive, AHostsOwnHandlerCallsTheMonitorsReport) {
  const std::string src = CRASH_HOST_SOURCE;
  const struct {
    const char *name;
    std::vector<std::string> env;
    bool report_on_stdout;
    bool said;    // the replacement is said on standard error
    bool names;   // frames are named (libdw loaded at dbg_init)
  } cases[] = {
      {"DBG_FAULT=report, replaced before a stop",
       {"DBG_FAULT=report", "DBG_COMMANDS=LEVEL 1;STOP 1 crash;GO"}, true, true, true},
      {"DBG_FAULT unset, no console", {"DBG_CONSOLE=none", "DBG_COMMANDS=LEVEL 1;GO"}, false, false,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    for (const char *e : {"CRASH=segv", "REPLACE_HANDLER=1", "CALL_REPORT=1"}) env.push_back(e);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "GO\nGO\nGO\n", 9), 9);
    close(in[1]);
    run_output r = run_on({CRASH_HOST_PATH}, crash_env(env), in[0]);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::string err = r.err;
    if (c.said) {
      ASSERT_EQ(err.substr(0, replaced_segv.size()), replaced_segv) << err;
      err = err.substr(replaced_segv.size());
    }
    const std::string &text = c.report_on_stdout ? r.out : err;
    std::string frame0 = c.names ? named("crash_segv", src, "*bad = local;") : "";
    std::string frame1 = c.names ? named("main", src, "crash_segv();") : "";
    std::regex report("\nFAULT: SIGSEGV at 0+10 in thread [0-9]+\nLAST RECORDS:\ncrash tid = [0-9]+, &local = " +
                      hex_addr + "\n\ncrash addr = 0+10\n\n#0 " + hex_addr + frame0 + "\n#1 " + hex_addr +
                      frame1 + "$");
#ifndef MONITOR_HAS_LIBDW
    report = std::regex("\nFAULT: SIGSEGV at 0+10 in thread [0-9]+\nLAST RECORDS:\ncrash tid = [0-9]+, "
                        "&local = " + hex_addr + "\n\ncrash addr = 0+10\n\n#0 " + hex_addr + "\n#1 " +
                        hex_addr + "$");
#endif
    std::string before = c.report_on_stdout ? text.substr(0, text.rfind("\nhost's own handler\n")) : text;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(before, m, report)) << before;
    EXPECT_NE(r.out.find("\nhost's own handler\n"), std::string::npos) << r.out;
    if (!c.report_on_stdout) {
      EXPECT_EQ(r.out.find("FAULT"), std::string::npos) << r.out;
    }
    EXPECT_EQ(err.find("monitor: the program replaced"), std::string::npos) << "said once: " << err;
  }
}

}  // namespace
