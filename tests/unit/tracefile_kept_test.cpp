// SPDX-License-Identifier: MIT
// tracefile_kept_test.cpp -- trace mode B, the trace file kept open behind a
// buffer: TRCMD B's opening, records on the file alone, the moments the
// buffer reaches the file, many threads at once, a crash and a kill -9.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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

// The same when the flushing thread writes them (the host quiet for a
// while, no prompt): each record of the write that failed is reported
// once, and nothing else is written.
TEST(KeptTraceFile, RecordsThatTheFlushingThreadCannotWriteAreEachReported) {
  std::string out = run_monitor("LEVEL 1\nTRCMD B /dev/full\na\nGO\n", [] {
    for (int i = 0; i <= 2; i++) dbg("r", 1, "r=%d\n", i);
    usleep(400000);  // the flushing thread writes records that waited 90 ms
    dbg_quit();
  });
  const std::string cannot = "\nCannot write /dev/full";
  EXPECT_EQ(out, prompts(2) + trcmd_question("/dev/full") + prompts(1) + cannot + cannot + cannot);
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

// ===== Records that the threads keep and the flushing thread writes =====

constexpr int busy_threads = 16;
const std::string long_word(300, 'L');  // longer than a thread's buffer keeps of a string

// Record i of thread t: conversions of every kind that a thread's buffer
// keeps, and every 97th a string longer than it keeps (that record takes
// the locked path, among the others of its thread).
void busy_record(int t, int i) {
  if (i % 97 == 0)
    dbg("t", 1, "%d %d long %s", t, i, long_word.c_str());
  else
    dbg("t", 1, "%d %d %s %x %5.2f %c %lu %-4s|", t, i, "word", i, i / 8.0, 'a' + i % 26,
        static_cast<unsigned long>(i) * 1000003UL, i % 2 ? "odd" : "ev");
}

// The same as printf writes it.
std::string busy_text(int t, int i) {
  char buf[512];
  if (i % 97 == 0)
    std::snprintf(buf, sizeof buf, "t %d %d long %s", t, i, long_word.c_str());
  else
    std::snprintf(buf, sizeof buf, "t %d %d %s %x %5.2f %c %lu %-4s|", t, i, "word", i, i / 8.0,
                  'a' + i % 26, static_cast<unsigned long>(i) * 1000003UL, i % 2 ? "odd" : "ev");
  return buf;
}

void busy_run(int each) {
  std::vector<std::thread> pool;
  for (int t = 0; t < busy_threads; t++)
    pool.emplace_back([t, each] {
      for (int i = 0; i < each; i++) busy_record(t, i);
    });
  for (std::thread &th : pool) th.join();
}

// The records of a text, each thread's in its order ("[tid] " stamps taken
// off, and each thread's checked to be one id of its own); lines that are
// no record are counted as bad, but for the prompts of a console.
struct thread_records {
  std::vector<std::vector<std::string>> of = std::vector<std::vector<std::string>>(busy_threads);
  std::size_t bad = 0;
  std::string first_bad;
};

thread_records split_records(const std::string &text, bool console) {
  thread_records r;
  std::vector<std::string> tid_of(busy_threads);
  std::vector<std::string> tids;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || (console && line.rfind("DBG>> ", 0) == 0)) continue;
    std::string tid;
    if (line[0] == '[') {
      std::size_t close = line.find("] ");
      if (close == std::string::npos) close = 0;
      tid = line.substr(0, close);
      line = line.substr(close ? close + 2 : 0);
    }
    int t = -1;
    if (std::sscanf(line.c_str(), "t %d ", &t) != 1 || t < 0 || t >= busy_threads ||
        (tid_of[t].size() && tid_of[t] != tid)) {
      if (r.bad++ == 0) r.first_bad = line;
      continue;
    }
    if (tid_of[t].empty() && !tid.empty()) {
      if (std::find(tids.begin(), tids.end(), tid) != tids.end() && r.bad++ == 0)
        r.first_bad = "two threads stamped " + tid;
      tids.push_back(tid);
    }
    tid_of[t] = tid;
    r.of[static_cast<std::size_t>(t)].push_back(line);
  }
  return r;
}

// A reader of a FIFO that takes a KiB at a time, slowly, until it is told
// that the writer is done and the FIFO is empty and closed.
struct slow_reader {
  int fd = -1;
  std::string got;
  std::atomic<bool> done{false};
  std::thread th;
  void start(const std::string &path) {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    th = std::thread([this] {
      char buf[1024];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          usleep(50);
        } else if ((n == 0 && done) || (n < 0 && errno != EAGAIN)) {
          break;
        } else {
          usleep(200);
        }
      }
    });
  }
  void finish() {
    done = true;
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
};

struct busy_case {
  const char *what;
  std::string commands;  // before TRCMD B
  bool fifo;             // the trace file is a FIFO read slowly
  int each;              // records of each thread
};

// 16 threads in mode B, records of every kind a thread keeps and some it
// cannot keep: the file holds every record once, whole, each thread's in
// its order, and each as the console shows it in mode C.  A thread whose
// buffer is full waits for the file (RING 1 and 2: at every record or
// two), and a FIFO whose reader is slow fills and is waited for: nothing
// is lost and nothing is reported.
TEST(KeptTraceFile, ManyThreadsRecordsReachTheFileWholeInTheirOrderAsTheConsoleShowsThem) {
  const int most = 4000;
  std::string console = run_monitor("LEVEL 1\nTRCMD C\nGO\n", [] {
    busy_run(most);
    dbg_quit();
  });
  thread_records shown = split_records(console, true);
  ASSERT_EQ(shown.bad, 0u) << shown.first_bad;
  for (int t = 0; t < busy_threads; t++) {
    ASSERT_EQ(shown.of[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(most));
    for (int i = 0; i < most; i++)
      ASSERT_EQ(shown.of[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], busy_text(t, i));
  }
  const busy_case cases[] = {
      {"a file", "", false, most},
      {"a file, STAMP I", "STAMP I\n", false, most},
      {"a file, two records a thread", "RING 2\n", false, 1500},
      {"a FIFO read slowly", "", true, most},
      {"a FIFO read slowly, one record a thread", "RING 1\n", true, 800},
  };
  for (const busy_case &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string f = dir.file("k.dat");
    slow_reader reader;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
      reader.start(f);
    }
    static int each;
    each = c.each;
    std::string out = run_monitor(
        "LEVEL 1\n" + c.commands + "TRCMD B " + f + "\n" + (c.fifo ? "o\n" : "") + "GO\n", [] {
          busy_run(each);
          dbg_quit();
        });
    trc_kept_close();
    reader.finish();
    EXPECT_EQ(out.find("Cannot"), std::string::npos) << out.substr(0, 400);
    std::string text = c.fifo ? reader.got : read_file(f);
    thread_records kept = split_records(text, false);
    EXPECT_EQ(kept.bad, 0u) << kept.first_bad;
    for (int t = 0; t < busy_threads; t++) {
      const auto &got = kept.of[static_cast<std::size_t>(t)];
      const auto &want = shown.of[static_cast<std::size_t>(t)];
      EXPECT_EQ(got.size(), static_cast<std::size_t>(c.each)) << "thread " << t;
      for (std::size_t i = 0; i < got.size() && i < want.size(); i++)
        if (got[i] != want[i]) {
          ADD_FAILURE() << "thread " << t << " record " << i << ": \"" << got[i] << "\"";
          break;
        }
    }
  }
}

// Literal labels of several lengths, more than one look of the flushing
// thread remembers the lengths of (it measures each label once a look).
const char *const many_labels[] = {
    "lab00", "lab01x", "lab02xx", "lab03xxx", "lab04xxxx", "lab05xxxxx", "lab06xxxxxx",
    "lab07xxxxxxx", "lab08xxxxxxxx", "lab09", "lab10x", "lab11xx", "lab12xxx", "lab13xxxx",
    "lab14xxxxx", "lab15xxxxxx", "lab16xxxxxxx", "lab17xxxxxxxx", "lab18", "lab19x", "lab20xx",
    "lab21xxx", "lab22xxxx", "lab23xxxxx", "lab24xxxxxx", "lab25xxxxxxx", "lab26xxxxxxxx", "lab27",
    "lab28x", "lab29xx", "lab30xxx", "lab31xxxx", "lab32xxxxx", "lab33xxxxxx", "lab34xxxxxxx",
    "lab35xxxxxxxx", "lab36", "lab37x", "lab38xx", "lab39xxx", "lab40xxxx", "lab41xxxxx",
    "lab42xxxxxx", "lab43xxxxxxx", "lab44xxxxxxxx", "lab45", "lab46x", "lab47xx", "lab48xxx",
    "lab49xxxx", "lab50xxxxx", "lab51xxxxxx", "lab52xxxxxxx", "lab53xxxxxxxx", "lab54", "lab55x",
    "lab56xx", "lab57xxx", "lab58xxxx", "lab59xxxxx", "lab60xxxxxx", "lab61xxxxxxx",
    "lab62xxxxxxxx", "lab63", "lab64x", "lab65xx", "lab66xxx", "lab67xxxx", "lab68xxxxx",
    "lab69xxxxxx", "lab70xxxxxxx", "lab71xxxxxxxx", "lab72", "lab73x", "lab74xx", "lab75xxx",
    "lab76xxxx", "lab77xxxxx", "lab78xxxxxx", "lab79xxxxxxx", "lab80xxxxxxxx", "lab81", "lab82x",
    "lab83xx", "lab84xxx", "lab85xxxx", "lab86xxxxx", "lab87xxxxxx", "lab88xxxxxxx",
    "lab89xxxxxxxx", "lab90", "lab91x", "lab92xx", "lab93xxx", "lab94xxxx", "lab95xxxxx",
    "lab96xxxxxx", "lab97xxxxxxx", "lab98xxxxxxxx", "lab99",
};
constexpr int label_count = static_cast<int>(sizeof many_labels / sizeof many_labels[0]);

void labelled_run(int threads, int each) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t, each] {
      for (int i = 0; i < each; i++) dbg(many_labels[(t * 7 + i) % label_count], 1, "%d %d", t, i);
    });
  for (std::thread &th : pool) th.join();
}

// Each thread's records of a text ("LABEL T I"), in their order.
std::vector<std::vector<std::string>> labelled_records(const std::string &text, int threads,
                                                       std::size_t *bad) {
  std::vector<std::vector<std::string>> of(static_cast<std::size_t>(threads));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.rfind("DBG>> ", 0) == 0) continue;
    char label[32] = {};
    int t = -1, i = -1;
    if (std::sscanf(line.c_str(), "%31s %d %d", label, &t, &i) != 3 || t < 0 || t >= threads) {
      ++*bad;
      continue;
    }
    of[static_cast<std::size_t>(t)].push_back(line);
  }
  return of;
}

// 8 threads in mode B, each record with one of 100 literal labels: every
// record reaches the file with its own label, each thread's in its order,
// as the console shows them in mode C.
TEST(KeptTraceFile, RecordsOfManyLabelsReachTheFileAsTheConsoleShowsThem) {
  constexpr int threads = 8, each = 3000;
  std::string console = run_monitor("LEVEL 1\nTRCMD C\nGO\n", [] {
    labelled_run(threads, each);
    dbg_quit();
  });
  scratch_dir dir;
  const std::string f = dir.file("k.dat");
  run_monitor("LEVEL 1\nTRCMD B " + f + "\nGO\n", [] {
    labelled_run(threads, each);
    dbg_quit();
  });
  trc_kept_close();
  std::size_t bad = 0;
  auto shown = labelled_records(console, threads, &bad);
  auto kept = labelled_records(read_file(f), threads, &bad);
  EXPECT_EQ(bad, 0u);
  for (int t = 0; t < threads; t++) {
    const auto &want = shown[static_cast<std::size_t>(t)];
    const auto &got = kept[static_cast<std::size_t>(t)];
    ASSERT_EQ(want.size(), static_cast<std::size_t>(each)) << "thread " << t;
    for (int i = 0; i < each; i++) {
      char line[64];
      std::snprintf(line, sizeof line, "%s %d %d", many_labels[(t * 7 + i) % label_count], t, i);
      ASSERT_EQ(want[static_cast<std::size_t>(i)], line);
    }
    EXPECT_EQ(got, want) << "thread " << t;
  }
}

// STAMP B in mode B: the flushing thread makes each record's stamp from the
// clock its thread read, as the console would have shown it: the local
// time of the record (within the run, never going back in a thread) and
// its thread's id, then the record.
TEST(KeptTraceFile, StampsAreThoseOfTheRecordsMoment) {
  scratch_dir dir;
  const std::string f = dir.file("k.dat");
  const int each = 2000;
  timespec from = {}, to = {};
  clock_gettime(CLOCK_REALTIME, &from);
  static int count;
  count = each;
  run_monitor("LEVEL 1\nSTAMP B\nTRCMD B " + f + "\nGO\n", [] {
    busy_run(count);
    dbg_quit();
  });
  trc_kept_close();
  clock_gettime(CLOCK_REALTIME, &to);
  std::string text = read_file(f);
  std::vector<double> last(busy_threads, 0);
  std::vector<std::string> tid_of(busy_threads);
  std::vector<int> next(busy_threads, 0);
  std::size_t bad = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    tm t = {};
    int usec = -1, n = 0;
    char tid[32] = {};
    const char *rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    int th = -1;
    if (!rest || std::sscanf(rest, ".%6d [%31[0-9]] %n", &usec, tid, &n) != 2 || n == 0 ||
        std::sscanf(rest + n, "t %d ", &th) != 1 || th < 0 || th >= busy_threads) {
      if (bad++ < 3) ADD_FAILURE() << "not a stamped record: \"" << line << "\"";
      continue;
    }
    t.tm_isdst = -1;
    double when = static_cast<double>(mktime(&t)) + usec / 1e6;
    std::size_t k = static_cast<std::size_t>(th);
    EXPECT_GE(when, static_cast<double>(from.tv_sec) - 1) << line;
    EXPECT_LE(when, static_cast<double>(to.tv_sec) + 1) << line;
    EXPECT_GE(when, last[k]) << "a thread's stamps go back: " << line;
    last[k] = when;
    if (tid_of[k].empty()) tid_of[k] = tid;
    EXPECT_EQ(tid_of[k], tid) << line;
    EXPECT_EQ(std::string(rest + n), busy_text(th, next[k]));
    next[k]++;
  }
  EXPECT_EQ(bad, 0u);
  for (int t = 0; t < busy_threads; t++) EXPECT_EQ(next[static_cast<std::size_t>(t)], each) << "thread " << t;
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

// The records of kept_host's "threads" cases in the file: each of its 8
// threads' "w t=T seq=I" once and in order, the others listed as they come.
struct busy_file {
  std::vector<int> next = std::vector<int>(8, 0);  // each thread's next seq
  std::vector<std::string> others;
  std::size_t bad = 0;
  std::string first_bad;
};

busy_file read_busy(const std::string &text) {
  busy_file f;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    int t = -1, i = -1, n = 0;
    if (std::sscanf(line.c_str(), "w t=%d seq=%d%n", &t, &i, &n) == 2 &&
        static_cast<std::size_t>(n) == line.size() && t >= 0 && t < 8) {
      if (i != f.next[static_cast<std::size_t>(t)] && f.bad++ == 0)
        f.first_bad = line + " (expected seq=" + std::to_string(f.next[static_cast<std::size_t>(t)]) + ")";
      f.next[static_cast<std::size_t>(t)] = i + 1;
      continue;
    }
    f.others.push_back(line);
  }
  return f;
}

// 8 threads in mode B, one of which forks halfway (the others' buffers
// full, with RING 2): the child, which has no flushing thread, writes its
// records through, before the parent records that it is gone; the parent's
// threads lose none of theirs.  And a crash once they are done: the crash
// handler writes every record still kept by a thread before its report.
TEST(KeptTraceFile, ThreadsInModeBAcrossAForkAndACrash) {
  const std::vector<std::string> child = {"child seq=0", "child seq=1", "child seq=2"};
  for (const char *ring : {"", "RING 2\n"}) {
    SCOPED_TRACE(*ring ? "RING 2" : "the default ring");
    {
      scratch_dir dir;
      int status = spawn::run(KEPT_HOST_PATH, std::string("LEVEL 1\n") + ring + "TRCMD B k.dat\nGO\n",
                              dir.path(), dir.file("out"), dir.file("err"),
                              [] { return kept_env("threads fork"); });
      EXPECT_EQ(status, 0) << read_file(dir.file("err"));
      busy_file f = read_busy(read_file(dir.file("k.dat")));
      EXPECT_EQ(f.bad, 0u) << f.first_bad;
      for (int t = 0; t < 8; t++) EXPECT_EQ(f.next[static_cast<std::size_t>(t)], 3000) << "thread " << t;
      std::vector<std::string> want = child;
      want.push_back("parent reaped 0");
      EXPECT_EQ(f.others, want);
    }
    {
      scratch_dir dir;
      int status = spawn::run(KEPT_HOST_PATH, std::string("LEVEL 1\n") + ring + "TRCMD B k.dat\nGO\n",
                              dir.path(), dir.file("out"), dir.file("err"),
                              [] { return kept_env("threads crash"); });
      EXPECT_EQ(status, 128 + SIGSEGV);
      busy_file f = read_busy(read_file(dir.file("k.dat")));
      EXPECT_EQ(f.bad, 0u) << f.first_bad;
      for (int t = 0; t < 8; t++) EXPECT_EQ(f.next[static_cast<std::size_t>(t)], 3000) << "thread " << t;
      std::vector<std::string> want;
      for (int i = 0; i < 10; i++) want.push_back("rec seq=" + std::to_string(i));
      EXPECT_EQ(f.others, want);
      EXPECT_NE(read_file(dir.file("out")).find("\nFAULT: SIGSEGV"), std::string::npos);
    }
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
    pid_t pid = start_kept_host_forever(dir, "LEVEL 1\nTRCMD B k.dat\nGO\n");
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
