// SPDX-License-Identifier: MIT
// tracefile_kept_test.cpp -- trace mode B, the trace file kept open behind a
// buffer: TRCMD B's opening, records on the file alone, the moments the
// buffer reaches the file, many threads at once, a crash and a kill -9.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <optional>
#include <thread>
#include <vector>

#include "persist_helpers.h"
#include "spawn_helpers.h"

using namespace persist;

namespace {

const std::string SYN = "\nSYNTAX ERROR";

std::string trcmd_question(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? Append ? None of these ? (o/a/*) ";
}

// The records "\nr r=<i>\n" for i from `from` to `to`.
std::string records(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "\nr r=" + std::to_string(i) + "\n";
  return s;
}

long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct kept_case {
  const char *what;
  std::optional<std::string> before;  // the file's contents before TRCMD; none: no file
  std::string command;                // the TRCMD line
  std::optional<std::string> reply;   // the line typed at the question; none: no line
  std::string message;                // what TRCMD writes after the question, if asked
  char mode;                          // the trace mode that STAT shows afterwards
  std::string file;                   // the file to look at afterwards
  std::optional<std::string> after;   // its contents ahead of the record; none: no file
};

// TRCMD B opens as TRCMD F does: the default name, the question, the
// refusals.  The driver traces one checkpoint (1_init3), which in mode B
// reaches the file (at the driver's exit) and not the console.
TEST(KeptTraceFile, TrcmdBOpensAndAsksAsTrcmdF) {
  const std::string old = "old\n", f = "t.dat";
  // clang-format off
  const kept_case cases[] = {
      {"new file",             {},  "TRCMD B t.dat",       {},  "", 'B', f, ""},
      {"lower case b",         {},  "TRCMD b t.dat",       {},  "", 'B', f, ""},
      {"no name: TRACE.DAT",   {},  "TRCMD B",             {},  "", 'B', "TRACE.DAT", ""},
      {"o overwrites",         old, "TRCMD B t.dat",       "o", "", 'B', f, ""},
      {"a appends",            old, "TRCMD B t.dat",       "a", "", 'B', f, old},
      {"* refuses",            old, "TRCMD B t.dat",       "*", "\nOperation denied!", 'C', f, old},
      {"a missing folder",     {},  "TRCMD B nodir/t.dat", {},  "\nCannot open nodir/t.dat", 'C',
       "nodir/t.dat", {}},
  };
  // clang-format on
  for (const kept_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    if (c.before) write_file(dir.file(c.file), *c.before);
    std::string script = "LEVEL 1\nTRACE 1 1_init3\n" + c.command + "\n";
    if (c.reply) script += *c.reply + "\n";
    script += "STAT\nGO\n";
    run_result r = run_program(TESTDRV_PATH, script, dir.path());
    bool kept = c.mode == 'B';
    std::string file = c.after ? read_file(dir.file(c.file)) : "";
    std::string a = between(kept ? file : r.out, "\n1_init3 &u = ", "\n");
    EXPECT_EQ(a.size(), 2 * sizeof(void *));
    const std::string record = "\n1_init3 &u = " + a + "\n";
    stat_view st;
    st.traces[0] = "1_init3";
    st.level = 1;
    st.trace_mode = c.mode;
    st.trace_file = c.file;
    EXPECT_EQ(r.out, prompts(2) + "\nTRACES AT:\n 1 1_init3" + prompt +
                         (c.reply ? trcmd_question(c.file) : "") + c.message + prompt +
                         st.text() + prompt + (kept ? "" : record) + driver_end);
    EXPECT_EQ(r.status, 0);
    if (c.after) EXPECT_EQ(file, *c.after + (kept ? record : ""));
    else EXPECT_FALSE(file_exists(dir.file(c.file)));
  }
}

// A whole run of the driver in mode B: the file holds the records that mode
// C writes on the console, every one of them (written at the driver's exit).
TEST(KeptTraceFile, FileHoldsWhatTheConsoleWouldShow) {
  scratch_dir dir;
  run_result c = run_program(TESTDRV_PATH, "LEVEL 4\nGO\n", dir.path());
  run_result b = run_program(TESTDRV_PATH, "LEVEL 4\nTRCMD B k.dat\nGO\n", dir.path());
  EXPECT_EQ(b.out, prompts(3) + driver_end);
  ASSERT_EQ(c.out.substr(0, prompts(2).size()), prompts(2));
  std::string records = c.out.substr(prompts(2).size());
  records.erase(records.size() - driver_end.size());
  ASSERT_GT(records.size(), 100u);
  // The records of 1_init3 hold an address, which differs between the runs.
  std::string file = read_file(dir.file("k.dat"));
  std::string ca = between(records, "\n1_init3 &u = ", "\n"), ba = between(file, "\n1_init3 &u = ", "\n");
  ASSERT_EQ(ca.size(), 2 * sizeof(void *));
  ASSERT_EQ(ba.size(), 2 * sizeof(void *));
  for (std::size_t at; (at = file.find(ba)) != std::string::npos;) file.replace(at, ba.size(), ca);
  EXPECT_EQ(file, records);
}

TEST(KeptTraceFile, BIsATraceModeOnlyAndStatShowsIt) {
  scratch_dir dir;
  std::string out = monitor_session("TRCMD b " + dir.file("k.dat") + "\nWATMD B\nSTKMD B\nSTAT\nGO\n");
  EXPECT_NE(out.find(prompt + SYN + prompt + "\n STACK CHECK NOT INSTALLED !" + SYN + prompt),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nMODES: watch = O, stack check = O, trace = B"), std::string::npos) << out;
  EXPECT_EQ(dbg_trc_mode, mode_buffered);
  trc_kept_close();
}

// The trace mode is never in the status file: SAVE in mode B writes what it
// writes in mode C, and B's code on a mode line of a status file is a bad
// mode there (E), which leaves the trace mode as it was.
TEST(KeptTraceFile, TheStatusFileHoldsNoModeB) {
  scratch_dir dir;
  const std::string in_c = dir.file("c.dat"), in_b = dir.file("b.dat"), bad = dir.file("bad.dat");
  monitor_session("SAVE " + in_c + "\nGO\n");
  monitor_session("TRCMD B " + dir.file("k.dat") + "\nSAVE " + in_b + "\nGO\n");
  EXPECT_EQ(read_file(in_b), read_file(in_c));
  status_lines f;
  f.ints[5] = f.ints[6] = std::to_string(mode_buffered);
  write_file(bad, f.text());
  std::string out = monitor_session("LOAD " + bad + "\nSTAT\nGO\n");
  EXPECT_NE(out.find(SYN + SYN + "\nMODES: watch = E, stack check = E, trace = C"), std::string::npos)
      << out;
}

// What the file held at the moments the host looked at it.
struct looks {
  std::string after_records, at_stop, after_quiet, after_quit;
  long long records_ns = 0;  // how long the first records and the look took
};

// The buffer reaches the file at a prompt, when the host has gone quiet for
// a while (the flushing thread), and at dbg_quit; until then the records
// wait, and none is ever on the console.
TEST(KeptTraceFile, RecordsReachTheFileAtAPromptAfterAQuietSpellAndAtQuit) {
  scratch_dir dir;
  const std::string f = dir.file("k.dat");
  static looks seen;
  static std::string path;
  seen = looks{};
  path = f;
  std::string out = run_monitor("LEVEL 1\nTRCMD B " + f + "\nSTOP 1 end\nGO\nGO\n", [] {
    long long t0 = now_ns();
    for (int i = 0; i <= 2; i++) dbg("r", 1, "r=%d\n", i);
    seen.after_records = read_file(path);
    seen.records_ns = now_ns() - t0;
    dbg("end", 0, nullptr);  // the stop's prompt writes them
    seen.at_stop = read_file(path);
    for (int i = 3; i <= 5; i++) dbg("r", 1, "r=%d\n", i);
    usleep(400000);  // the flushing thread writes records that waited 90 ms
    seen.after_quiet = read_file(path);
    for (int i = 6; i <= 7; i++) dbg("r", 1, "r=%d\n", i);
    dbg_quit();
    seen.after_quit = read_file(path);
  });
  EXPECT_EQ(out, prompts(3) + "\nSTOPS AT:\n 1 end" + prompt + "\nSTOPPED AT end" + prompt);
  // Records a few microseconds old wait in the buffer (unless the machine
  // held this thread up for long enough that the flushing thread came by).
  if (seen.records_ns < 50000000) {
    EXPECT_EQ(seen.after_records, "");
  }
  EXPECT_EQ(seen.at_stop, records(0, 2));
  EXPECT_EQ(seen.after_quiet, records(0, 5));
  EXPECT_EQ(seen.after_quit, records(0, 7));
  trc_kept_close();
}

// Every TRCMD writes the records waiting and closes the file; later records
// follow the new mode.
TEST(KeptTraceFile, TrcmdWritesTheRecordsWaitingAndClosesTheFile) {
  scratch_dir dir;
  const std::string f = dir.file("k.dat");
  std::string out = run_monitor("LEVEL 1\nTRCMD B " + f + "\nSTOP 1 end\nGO\nTRCMD C\nGO\n", [] {
    for (int i = 0; i <= 2; i++) dbg("r", 1, "r=%d\n", i);
    dbg("end", 0, nullptr);
    dbg("r", 1, "r=%d\n", 3);
  });
  EXPECT_EQ(read_file(f), records(0, 2));
  EXPECT_EQ(out, prompts(3) + "\nSTOPS AT:\n 1 end" + prompt + "\nSTOPPED AT end" + prompt +
                     prompt + records(3, 3));
}

// A write that fails reports each record it held, as mode F reports each
// record that it cannot write.
TEST(KeptTraceFile, RecordsThatCannotBeWrittenAreEachReported) {
  std::string out = run_monitor("LEVEL 1\nTRCMD B /dev/full\na\nSTOP 1 end\nGO\nGO\n", [] {
    for (int i = 0; i <= 2; i++) dbg("r", 1, "r=%d\n", i);
    dbg("end", 0, nullptr);
  });
  const std::string cannot = "\nCannot write /dev/full";
  EXPECT_EQ(out, prompts(2) + trcmd_question("/dev/full") + prompts(1) + "\nSTOPS AT:\n 1 end" +
                     prompt + "\nSTOPPED AT end" + cannot + cannot + cannot + prompt);
  trc_kept_close();
}

// 16 threads of 100,000 records each: every record in the file once, whole.
TEST(KeptTraceFile, SixteenThreadsOfAHundredThousandRecordsEach) {
  constexpr int threads = 16, each = 100000;
  scratch_dir dir;
  const std::string f = dir.file("k.dat");
  run_monitor("LEVEL 1\nTRCMD B " + f + "\nGO\n", [] {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
      pool.emplace_back([t] {
        for (int i = 0; i < each; i++) dbg("t", 1, "thread %d record %d\n", t, i);
      });
    for (std::thread &th : pool) th.join();
    dbg_quit();
  });
  trc_kept_close();
  std::string text = read_file(f);
  std::vector<char> seen(static_cast<std::size_t>(threads) * each, 0);
  std::size_t whole = 0, bad = 0, twice = 0;
  // Each record is "\nt thread T record I\n": an empty line, then its own.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    int t = -1, i = -1, n = 0;
    if (std::sscanf(line.c_str(), "t thread %d record %d%n", &t, &i, &n) != 2 ||
        static_cast<std::size_t>(n) != line.size() || t < 0 || t >= threads || i < 0 || i >= each) {
      if (bad++ < 5) ADD_FAILURE() << "not a whole record: \"" << line << "\"";
      continue;
    }
    char &mark = seen[static_cast<std::size_t>(t) * each + static_cast<std::size_t>(i)];
    twice += mark;
    mark = 1;
    whole++;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(whole, seen.size());
  EXPECT_EQ(text.size(), whole * 2 + [&] {
    std::size_t chars = 0;
    for (int t = 0; t < threads; t++)
      for (int i = 0; i < each; i++)
        chars += std::snprintf(nullptr, 0, "t thread %d record %d", t, i);
    return chars;
  }());
}

// The environment of a kept_host run; the sanitizers' own fault handlers
// stand aside, as a host's would.
bool kept_env(const char *what) {
  setenv("KEPT_HOST", what, 1);
  setenv("DBG_FAULT", "report", 1);
  const char *stand_aside = "handle_segv=0:handle_sigbus=0";
  setenv("ASAN_OPTIONS", stand_aside, 1);
  // The crash report reads symbols and uses stdio, as the README says.
  setenv("TSAN_OPTIONS", (std::string(stand_aside) + ":report_signal_unsafe=0").c_str(), 1);
  return true;
}

// A crash right after the last record: the crash handler writes the
// records that were waiting before its report.
TEST(KeptTraceFile, ACrashAfterTheLastRecordLeavesEveryRecordInTheFile) {
  scratch_dir dir;
  int status = spawn::run(KEPT_HOST_PATH, "LEVEL 1\nTRCMD B k.dat\nGO\n", dir.path(),
                          dir.file("out"), dir.file("err"), [] { return kept_env("crash 3000"); });
  EXPECT_EQ(status, 128 + SIGSEGV);
  std::string want;
  for (int i = 0; i < 3000; i++) want += "\nrec seq=" + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(dir.file("k.dat")), want);
  EXPECT_NE(read_file(dir.file("out")).find("\nFAULT: SIGSEGV"), std::string::npos);
}

// A fork child of a host in mode B makes 3 records and ends, in each way a
// child can end: its records are in the file (before the parent's record
// made once the child is gone), whether or not its exit runs the handlers
// that write what waits.
TEST(KeptTraceFile, AForkChildsRecordsReachTheFileHoweverItEnds) {
  struct {
    const char *how;  // kept_host's "fork" case
    int status;       // the child's wait status, as the parent records it
  } cases[] = {{"_exit", 0}, {"exit", 0}, {"return", 0}, {"kill", SIGKILL}};
  const std::string child = "\nchild seq=0\n\nchild seq=1\n\nchild seq=2\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    scratch_dir dir;
    const std::string how = std::string("fork ") + c.how;
    int status = spawn::run(KEPT_HOST_PATH, "LEVEL 1\nTRCMD B k.dat\nGO\n", dir.path(), dir.file("out"),
                            dir.file("err"), [&] { return kept_env(how.c_str()); });
    EXPECT_EQ(status, 0) << read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("k.dat")),
              child + "\nparent reaped " + std::to_string(c.status) + "\n");
  }
}

// kill -9 of a host that writes a record every 20 microseconds: the file
// ends with a whole record (or, the kernel's one exception, stops at a page
// boundary where the kill cut a write short), holds every record before it in order, and its
// last record was made at most 100 ms before the kill (and as much again
// for a loaded machine's scheduling of the flushing thread).
TEST(KeptTraceFile, KillNineLosesOnlyTheLastRecordsAndNeverTearsOne) {
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    scratch_dir dir;
    const std::string file = dir.file("k.dat");
    write_file(dir.file("in"), "LEVEL 1\nTRCMD B k.dat\nGO\n");
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(dir.file("in").c_str(), O_RDONLY), out = open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || chdir(dir.path().c_str()) != 0)
        _exit(126);
      kept_env("forever");
      execl(KEPT_HOST_PATH, KEPT_HOST_PATH, static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Until the first records are in the file, then a while longer.
    for (int i = 0; i < 1000 && read_file(file).empty(); i++) usleep(10000);
    usleep(static_cast<useconds_t>(150000 + 37000 * round));
    long long killed = now_ns();
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    std::string text = read_file(file);
    ASSERT_FALSE(text.empty());
    cut_at_page_by_kill(text);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n') << "the file ends inside a record, at byte " << text.size();
    long expect = 0;
    long long last_t = 0;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      long seq = -1;
      long long t = 0;
      int n = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "rec seq=%ld t=%lld%n", &seq, &t, &n), 2) << line;
      ASSERT_EQ(static_cast<std::size_t>(n), line.size()) << line;
      ASSERT_EQ(seq, expect) << "a record missing or out of order";
      expect++;
      last_t = t;
    }
    EXPECT_GE(last_t, killed - 200000000LL)
        << "the last record in the file was made " << (killed - last_t) / 1000000
        << " ms before the kill, after " << expect << " records";
  }
}

}  // namespace
