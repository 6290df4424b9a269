// SPDX-License-Identifier: MIT
// fault_test.cpp -- the crash handler: a C host dies by each fault signal
// with DBG_FAULT=report (the exit status is the signal's, the report names
// the signal, the address, the thread, the last records and the backtrace);
// with DBG_FAULT=prompt the operator works at the FAULT prompt first; with
// no DBG_FAULT, or a handler of the host's own, the monitor stays out.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <regex>
#include <string>

#include "inproc.h"
#include "text.h"

namespace {

const std::string Z(2 * sizeof(void *), '0');

int line_of(const std::string &path, const std::string &text) {
  std::istringstream in(read_file(path));
  std::string line;
  int number = 0, found = 0;
  while (std::getline(in, line)) {
    number++;
    if (line.find(text) != std::string::npos) {
      EXPECT_EQ(found, 0) << "\"" << text << "\" twice in " << path;
      found = number;
    }
  }
  return found;
}

// The environment of one crash run; the sanitizers' own handlers are kept
// out of the way, as a host's would be.
void crash_env(const char *kind, const char *fault, bool own_handler = false) {
  setenv("CRASH", kind, 1);
  if (fault) setenv("DBG_FAULT", fault, 1);
  else unsetenv("DBG_FAULT");
  if (own_handler) setenv("OWN_HANDLER", "1", 1);
  else unsetenv("OWN_HANDLER");
  // The sanitizers' own fault handlers stand aside, as a host's would.
  const char *stand_aside = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  setenv("ASAN_OPTIONS", stand_aside, 1);
  // The crash handler reads symbols and writes with stdio after the fault,
  // by design and as the README says; the thread sanitizer would report
  // each such call as unsafe in a signal handler.
  setenv("TSAN_OPTIONS",
         (std::string(stand_aside) + ":halt_on_error=1:report_signal_unsafe=0").c_str(), 1);
}

void clear_env() {
  for (const char *name : {"CRASH", "DBG_FAULT", "OWN_HANDLER", "ASAN_OPTIONS", "TSAN_OPTIONS"})
    unsetenv(name);
}

// The host's records before it crashes: its thread id, &local, and for
// segv and bus the address that faults.
struct crash_records {
  std::string text;   // as the console shows them
  std::string tid;    // the thread id written
  std::string local;  // &local
  std::string addr;   // the faulting address written, or ""
};

crash_records records_in(const std::string &out) {
  crash_records r;
  r.tid = between(out, "\ncrash tid = ", ",");
  r.local = between(out, "&local = ", "\n");
  r.addr = between(out, "\ncrash addr = ", "\n");
  r.text = "\ncrash tid = " + r.tid + ", &local = " + r.local + "\n";
  if (!r.addr.empty()) r.text += "\ncrash addr = " + r.addr + "\n";
  return r;
}

struct signal_case {
  const char *kind;        // CRASH
  int sig;                 // the signal
  const char *name;        // its name in the report
  const char *statement;   // the source text of the line that faults
  bool addr_is_pc;         // the faulting address is the instruction's (x86)
  bool addr_is_written;    // the host wrote the faulting address
  bool in_libc;            // the signal is raised inside the C library
};

const signal_case signal_cases[] = {
    {"segv", SIGSEGV, "SIGSEGV", "*bad = local;", false, true, false},
    {"bus", SIGBUS, "SIGBUS", "sink = map[0];", false, true, false},
#if defined(__x86_64__) || defined(__i386__)
    {"fpe", SIGFPE, "SIGFPE", "sink = local / zero;", true, false, false},
    {"ill", SIGILL, "SIGILL", "__builtin_trap();", true, false, false},
#endif
    {"abrt", SIGABRT, "SIGABRT", "abort();", false, false, true},
};

// The backtrace lines after the last records: from the crash function (the
// frame at the faulting line) to main (at its call), with the C library's
// frames before them for abort.
void check_backtrace(const signal_case &c, const std::string &bt, const std::string &first_addr) {
  const std::string src = CRASH_HOST_SOURCE;
  const std::string fn = std::string("crash_") + c.kind;
  std::string crash_line =
      " in " + fn + " at " + src + ":" + std::to_string(line_of(src, c.statement));
  std::string main_line = " in main at " + src + ":" + std::to_string(line_of(src, fn + "();"));
  // Each line "\n#<n> <address><rest>": the address and the rest kept.
  struct line {
    std::string addr, rest;
  };
  std::vector<line> lines;
  for (std::size_t at = bt.find("\n#"); at != std::string::npos; at = bt.find("\n#", at + 1)) {
    std::size_t sp = bt.find(' ', at);
    std::size_t end = bt.find('\n', at + 1);
    if (sp == std::string::npos || sp > end) break;
    std::string text = bt.substr(sp + 1, end == std::string::npos ? end : end - sp - 1);
    lines.push_back({text.substr(0, 2 * sizeof(void *)), text.substr(2 * sizeof(void *))});
  }
  ASSERT_GE(lines.size(), 2u) << bt;
  std::size_t k = lines.size() - 2;
  if (!c.in_libc) {
    EXPECT_EQ(lines.size(), 2u) << bt;
    if (!first_addr.empty()) {
      EXPECT_EQ(lines[0].addr, first_addr) << bt;
    }
  }
#ifdef MONITOR_HAS_LIBDW
  EXPECT_EQ(lines[k].rest, crash_line) << bt;
  EXPECT_EQ(lines[k + 1].rest, main_line) << bt;
#endif
  // main is the last line of the report, which ends with a newline: the
  // process dies after it.
  ASSERT_EQ(bt.back(), '\n') << bt;
  std::string last = bt.substr(bt.rfind('\n', bt.size() - 2) + 1);
  EXPECT_EQ(last.substr(0, 3), "#" + std::to_string(k + 1) + " ") << bt;
}

TEST(Fault, ReportForEachSignalThenDeathByIt) {
  for (const signal_case &c : signal_cases) {
    crash_env(c.kind, "report");
    run_result r = run_program(CRASH_HOST_PATH, "LEVEL 1\nGO\n");
    clear_env();
    EXPECT_EQ(r.status, 128 + c.sig) << c.kind << r.out;
    crash_records rec = records_in(r.out);
    ASSERT_FALSE(rec.tid.empty()) << r.out;
    std::string head = P + P + rec.text + "\nFAULT: " + c.name + " at ";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << c.kind;
    std::string addr = r.out.substr(head.size(), 2 * sizeof(void *));
    if (c.addr_is_written) {
      EXPECT_EQ(addr, rec.addr) << c.kind;
    }
    if (c.sig == SIGABRT) {
      EXPECT_EQ(addr, Z) << "a signal the process sent has no address";
    }
    std::string mid = " in thread " + rec.tid + "\nLAST RECORDS:" + rec.text;
    ASSERT_EQ(r.out.substr(head.size() + addr.size(), mid.size()), mid) << c.kind << r.out;
    check_backtrace(c, r.out.substr(head.size() + addr.size() + mid.size()),
                    c.addr_is_pc ? addr : "");
  }
}

// A fault in a second thread: that thread's id, and its backtrace out to
// its start function.
TEST(Fault, ReportForASecondThread) {
  crash_env("thread", "report");
  run_result r = run_program(CRASH_HOST_PATH, "LEVEL 1\nGO\n");
  clear_env();
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  crash_records rec = records_in(r.out);
  std::string report = "\nFAULT: SIGSEGV at " + rec.addr + " in thread " + rec.tid +
                       "\nLAST RECORDS:" + rec.text;
  ASSERT_EQ(r.out.substr(0, 2 * P.size() + rec.text.size() + report.size()),
            P + P + rec.text + report);
  EXPECT_EQ(rec.addr, "0000000000000018");
  std::string rest = r.out.substr(2 * P.size() + rec.text.size() + report.size());
  // The crashing thread's frames, then the main thread's, which waits in
  // pthread_join.
  std::size_t other = rest.find("\nTHREAD ");
  ASSERT_NE(other, std::string::npos) << rest;
  std::string bt = rest.substr(0, other), main_bt = rest.substr(other);
  const std::string src = CRASH_HOST_SOURCE;
#ifdef MONITOR_HAS_LIBDW
  std::string want = " in crash_in_thread at " + src + ":" +
                     std::to_string(line_of(src, "*bad = local + 1;"));
  EXPECT_EQ(bt.substr(0, 4), "\n#0 ") << bt;
  EXPECT_NE(bt.find(want), std::string::npos) << bt;
  EXPECT_EQ(bt.find(" in main at "), std::string::npos) << bt;
  EXPECT_NE(main_bt.find(" in crash_thread at " + src + ":"), std::string::npos) << main_bt;
  EXPECT_NE(main_bt.find(" in main at " + src + ":"), std::string::npos) << main_bt;
#endif
  EXPECT_EQ(bt.find("\n#1 "), std::string::npos) << "the start function is the last frame" << bt;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(main_bt, m, std::regex("^\nTHREAD ([0-9]+) crash_host \\(running\\)\n#0 ")))
      << main_bt;
  EXPECT_NE(m[1].str(), rec.tid) << "the crashing thread is not shown twice";
  EXPECT_EQ(main_bt.find("\nTHREAD ", 1), std::string::npos) << "no thread of the monitor's" << main_bt;
}

// A stack overflow: the handler runs on its own stack all the same.
TEST(Fault, ReportAfterAStackOverflow) {
  crash_env("overflow", "report");
  run_result r = run_program(CRASH_HOST_PATH, "LEVEL 1\nGO\n");
  clear_env();
  EXPECT_EQ(r.status, 128 + SIGSEGV);
  crash_records rec = records_in(r.out);
  EXPECT_NE(r.out.find("\nFAULT: SIGSEGV at "), std::string::npos) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find(" in thread " + rec.tid + "\nLAST RECORDS:" + rec.text + "\n#0 "),
            std::string::npos)
      << r.out.substr(0, 400);
#ifdef MONITOR_HAS_LIBDW
  EXPECT_NE(r.out.find("\n#1 "), std::string::npos);
  EXPECT_NE(r.out.find(" in recurse at "), std::string::npos) << r.out.substr(0, 600);
#endif
}

// A stack overflow, in the main thread and in a second one: the report gives
// the innermost 256 frames, all of recurse, then says that more are not
// shown.
TEST(Fault, StackOverflowReportShowsTheInnermost256Frames) {
  for (const char *kind : {"overflow", "thread_overflow"}) {
    crash_env(kind, "report");
    run_result r = run_program(CRASH_HOST_PATH, "LEVEL 1\nGO\n");
    clear_env();
    EXPECT_EQ(r.status, 128 + SIGSEGV) << kind;
    crash_records rec = records_in(r.out);
    std::string head = " in thread " + rec.tid + "\nLAST RECORDS:" + rec.text;
    std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << kind << r.out.substr(0, 400);
    std::string bt = r.out.substr(at + head.size());
    const std::string more = "\n(more frames not shown)";
    std::size_t end = bt.find(more);
    ASSERT_NE(end, std::string::npos) << kind << bt.substr(bt.size() > 400 ? bt.size() - 400 : 0);
    // The crashing thread's frames end the report, or come before the other
    // thread's (the main thread, in pthread_join).
    std::size_t after = bt.find_first_not_of('\n', end + more.size());
    if (std::string(kind) == "overflow") EXPECT_EQ(after, std::string::npos) << kind;
    else EXPECT_EQ(bt.compare(end + more.size(), 8, "\nTHREAD "), 0) << kind << bt.substr(end);
    std::istringstream lines(bt.substr(0, end));
    std::string line;
    int n = 0;
    std::getline(lines, line);  // the newline that begins the first
    while (std::getline(lines, line)) {
      EXPECT_EQ(line.rfind("#" + std::to_string(n) + " ", 0), 0u) << kind << ": " << line;
#ifdef MONITOR_HAS_LIBDW
      EXPECT_NE(line.find(" in recurse at "), std::string::npos) << kind << ": " << line;
#endif
      n++;
    }
    EXPECT_EQ(n, 256) << kind;
  }
}

// A fault inside the monitor (a record's bad %s pointer, under the lock):
// the report, but no prompt, even in prompt mode with input waiting.
TEST(Fault, InsideTheMonitorThePromptDoesNotOpen) {
  crash_env("inside", "prompt");
  run_result r = run_program(CRASH_HOST_PATH, "LEVEL 1\nGO\nSTAT\nGO\n");
  clear_env();
  EXPECT_EQ(r.status, 128 + SIGSEGV);
  crash_records rec = records_in(r.out);
  std::size_t fault = r.out.find("\nFAULT: SIGSEGV at 0000000000000010 in thread " + rec.tid +
                                 "\nLAST RECORDS:" + rec.text);
  ASSERT_NE(fault, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(P, fault), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("STOPPED AT: FAULT"), std::string::npos) << r.out;
}

TEST(Fault, WithoutDbgFaultTheMonitorStaysOut) {
  for (const char *fault : {static_cast<const char *>(nullptr), "", "yes", "REPORT"}) {
    crash_env("segv", fault);
    run_result r = run_program(CRASH_HOST_PATH, "LEVEL 1\nGO\n");
    clear_env();
    EXPECT_EQ(r.status, 128 + SIGSEGV) << (fault ? fault : "unset");
    EXPECT_EQ(r.out.find("FAULT"), std::string::npos) << r.out;
  }
}

TEST(Fault, TheHostsOwnHandlerIsLeftAlone) {
  crash_env("segv", "report", true);
  run_result r = run_program(CRASH_HOST_PATH, "GO\n");
  clear_env();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, P + "\nhost's own handler\n");
}

// The records, the report and BT of the run so far, up to the FAULT prompt.
TEST(Fault, PromptLetsTheOperatorDumpTheCrashedFunctionsMemory) {
  crash_env("segv", "prompt");
  session s(CRASH_HOST_PATH);
  clear_env();
  s.until_prompt();
  s.send("LEVEL 1");
  s.until_prompt();
  s.send("GO");
  std::string report = s.until_prompt();
  crash_records rec = records_in(report);
  ASSERT_FALSE(rec.local.empty()) << report;
  std::string bt = report.substr(report.rfind("\nLAST RECORDS:") + 14 + rec.text.size());
  bt = bt.substr(0, bt.size() - P.size());
  EXPECT_EQ(report.substr(0, rec.text.size() + 9), rec.text + "\nFAULT: S") << report;
  s.send("DUMP 4 " + rec.local);
  EXPECT_EQ(s.until_prompt().substr(0, 1 + rec.local.size() + 12),
            "\n" + rec.local + "-2a 00 00 00");
  s.send("STAT");
  EXPECT_EQ(s.until_prompt().substr(0, 36), "\nSTOPPED AT: FAULT  skip count =0\nST");
  s.send("BT");
  EXPECT_EQ(s.until_prompt(), bt + P);
  s.send("RING");
  EXPECT_EQ(s.until_prompt(), rec.text + P);
  s.send("THREADS");
  EXPECT_EQ(s.until_prompt(), "\nTHREADS:\n* " + rec.tid + " crash_host FAULT" + P);
  s.send("GO");
  EXPECT_EQ(s.finish(), 128 + SIGSEGV) << s.transcript();
}

// GO, QUIT and the end of input each end the FAULT prompt, and the host
// dies by its signal.
TEST(Fault, PromptEndsWithGoQuitOrEndOfInput) {
  for (const char *last : {"GO\n", "QUIT\n", ""}) {
    crash_env("abrt", "prompt");
    run_result r = run_program(CRASH_HOST_PATH, std::string("GO\n") + last);
    clear_env();
    EXPECT_EQ(r.status, 128 + SIGABRT) << last;
    EXPECT_NE(r.out.find("\nFAULT: SIGABRT at " + Z), std::string::npos) << r.out;
    // The process dies after the prompt: its output ends with a newline.
    EXPECT_EQ(r.out.substr(r.out.size() - P.size() - 1), P + "\n") << r.out;
  }
}

// In the test process itself: with no console the report goes to standard
// error.
TEST(FaultDeathTest, ReportOnStandardErrorWithoutAConsole) {
#if defined(__SANITIZE_THREAD__)
  // The report reads symbols in the signal handler, which the thread
  // sanitizer reports unless told otherwise when the process starts (the
  // crash hosts above are started so); this process was not.
  GTEST_SKIP() << "the thread sanitizer reports the handler's symbol reading";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBG_FAULT", "report", 1);
        with_input("GO\n", [] { dbg_init(); });
        dbg_stream = nullptr;
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "\nFAULT: SIGABRT at 0+ in thread [0-9]+\nLAST RECORDS:");
}

}  // namespace
