// SPDX-License-Identifier: MIT
// structured_test.cpp -- the trace files for tools and timelines: %p and %%
// in TRCMD's file names, the size cap of modes B, L and P and its rotation,
// STAT's TRACE FILE line, JSON lines (TRCMD L) and trace events (TRCMD P)
// read by Python's json module, many threads, kill -9, fork.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "json_check.h"
#include "jsonrec.h"
#include "persist_helpers.h"
#include "spawn_helpers.h"

using namespace persist;

namespace {

const std::string SYN = "\nSYNTAX ERROR";

std::string trcmd_question(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? Append ? None of these ? (o/a/*) ";
}

// What STAT writes from its MODES line to its TRACE CONTROLS line.
std::string modes_part(const std::string &out) {
  std::size_t a = out.rfind("\nMODES: ");
  std::size_t b = out.find("\nTRACE CONTROLS:", a);
  return a == std::string::npos || b == std::string::npos ? "" : out.substr(a, b - a);
}

std::string pid_text() { return std::to_string(getpid()); }

#define REQUIRE_PYTHON() \
  if (!json_check::have_python()) GTEST_SKIP() << "python3 (the JSON parser of these tests) is not installed"

// ===== File names =====

// %p is the process's id and %% a %, in every mode that takes a file; any
// other % stays as typed.  STAT names the file in modes B, L and P only.
TEST(TraceFileNames, PercentPIsTheProcessIdInEveryModeWithAFile) {
  for (char mode : {'F', 'A', 'B', 'L', 'P'}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    scratch_dir dir;
    const std::string typed = dir.file("t-%p-%%-%q-%"), name = dir.file("t-" + pid_text() + "-%-%q-%");
    std::string out = run_monitor(
        "LEVEL 1\nTRCMD " + std::string(1, mode) + " " + typed + "\nSTAT\nGO\n", [] {
          dbg("r", 1, "x\n");
          dbg_quit();
        });
    trc_kept_close();
    bool kept = mode == 'B' || mode == 'L' || mode == 'P';
    EXPECT_EQ(modes_part(out), std::string("\nMODES: watch = O, stack check = O, trace = ") + mode +
                                   (kept ? "\nTRACE FILE: " + name : ""));
    std::string file = read_file(name);
    if (mode == 'L') EXPECT_NE(file.find("\"message\":\"x\""), std::string::npos) << file;
    else if (mode == 'P') EXPECT_EQ(file.substr(0, 2), "[\n");
    else EXPECT_EQ(file, "\nr x\n");
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
  }
}

// The default names, the question and "Cannot open" name the file with the
// id in it; a timeline cannot be appended to.
TEST(TraceFileNames, DefaultsQuestionsAndRefusalsShowTheNameWithTheId) {
  scratch_dir dir;
  const std::string pid = pid_text(), old = "old\n";
  struct row {
    const char *what;
    std::string before;  // the file that exists already ("": none)
    std::string command, reply;
    std::string answer;  // what TRCMD writes
    std::string modes;   // STAT's part from MODES on
  };
  const std::string p = dir.file("x-%p.json"), px = dir.file("x-" + pid + ".json");
  // clang-format off
  const row rows[] = {
      {"no name: TRACE.jsonl", "", "TRCMD L", "", "", "trace = L\nTRACE FILE: TRACE.jsonl"},
      {"no name: TRACE.json", "", "TRCMD P", "", "", "trace = P\nTRACE FILE: TRACE.json"},
      {"a file with the id", px, "TRCMD P " + p, "a", trcmd_question(px) + "\nOperation denied!",
       "trace = C"},
      {"o overwrites it", px, "TRCMD P " + p, "o", trcmd_question(px), "trace = P\nTRACE FILE: " + px},
      {"L appends", px, "TRCMD L " + p, "a", trcmd_question(px), "trace = L\nTRACE FILE: " + px},
      {"no folder", "", "TRCMD B " + dir.file("none/y-%p"), "",
       "\nCannot open " + dir.file("none/y-" + pid), "trace = C"},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.before.empty()) write_file(r.before, old);
    std::string script = r.command + "\n" + (r.reply.empty() ? "" : r.reply + "\n") + "STAT\nGO\n";
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string out = run_monitor(script);
    std::filesystem::current_path(cwd);
    trc_kept_close();
    EXPECT_EQ(out.substr(0, out.find("\nSTOPPED AT: init")), prompt + r.answer + prompt) << out;
    EXPECT_EQ(modes_part(out), "\nMODES: watch = O, stack check = O, " + r.modes);
    if (!r.before.empty()) {
      std::string now = read_file(r.before);
      if (r.reply == "a" && r.command[6] == 'P') {
        EXPECT_EQ(now, old);
      } else if (r.reply == "a") {
        EXPECT_EQ(now.substr(0, old.size()), old);
      } else {
        EXPECT_EQ(now.substr(0, 2), "[\n");
      }
      unlink(r.before.c_str());
    }
  }
}

// ===== Size caps =====

// The cap's word: bytes, K, M or G (either case); anything else, or 0, is a
// syntax error that leaves the trace mode as it was.  Modes without a cap
// pass over a fourth word, as they always have.
TEST(TraceFileCap, TheCapWordIsBytesOrKMG) {
  scratch_dir dir;
  const std::string f = dir.file("c.log");
  struct row {
    std::string words;
    std::string answer;  // SYNTAX ERROR or nothing
    std::string modes;
  };
  // clang-format off
  const row rows[] = {
      {"B " + f + " 64M", "", "trace = B\nTRACE FILE: " + f + " cap 64M"},
      {"L " + f + " 1k", "", "trace = L\nTRACE FILE: " + f + " cap 1K"},
      {"P " + f + " 4096", "", "trace = P\nTRACE FILE: " + f + " cap 4096"},
      {"B " + f + " 2g", "", "trace = B\nTRACE FILE: " + f + " cap 2G"},
      {"B " + f, "", "trace = B\nTRACE FILE: " + f},
      {"B " + f + " 0", SYN, "trace = C"},
      {"B " + f + " 12X", SYN, "trace = C"},
      {"L " + f + " 1KB", SYN, "trace = C"},
      {"P " + f + " -5", SYN, "trace = C"},
      {"B " + f + " K", SYN, "trace = C"},
      {"B " + f + " 99999999999999999999", SYN, "trace = C"},
      {"B " + f + " 17179869184G", SYN, "trace = C"},
      {"F " + f + " 64M", "", "trace = F"},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(r.words);
    unlink(f.c_str());
    std::string out = run_monitor("TRCMD " + r.words + "\nSTAT\nGO\n");
    trc_kept_close();
    EXPECT_EQ(out.substr(0, out.find("\nSTOPPED AT: init")), prompt + r.answer + prompt);
    EXPECT_EQ(modes_part(out), "\nMODES: watch = O, stack check = O, " + r.modes);
  }
}

// Records of exactly 50 bytes in mode B: "\nr rec NNNN xxx...\n".
std::string fifty(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\nr rec %04d %s\n", i, std::string(37, 'x').c_str());
  return buf;
}
std::string fifties(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += fifty(i);
  return s;
}

// A file that the next record would take past its cap becomes file.1, and
// file.1 file.2, up to file.4; the oldest is dropped.  No record is split,
// and each file holds as many whole records as fit under the cap.
TEST(TraceFileCap, ModeBRotatesThroughFourOlderFiles) {
  scratch_dir dir;
  const std::string f = dir.file("r.log");
  run_monitor("LEVEL 1\nTRCMD B " + f + " 1000\nGO\n", [] {
    for (int i = 0; i < 130; i++) dbg("r", 1, "rec %04d %s\n", i, std::string(37, 'x').c_str());
    dbg_quit();
  });
  trc_kept_close();
  ASSERT_EQ(fifty(0).size(), 50u);
  // 20 records to a file: 130 make seven files, of which five are kept.
  EXPECT_EQ(read_file(f), fifties(120, 129));
  EXPECT_EQ(read_file(f + ".1"), fifties(100, 119));
  EXPECT_EQ(read_file(f + ".2"), fifties(80, 99));
  EXPECT_EQ(read_file(f + ".3"), fifties(60, 79));
  EXPECT_EQ(read_file(f + ".4"), fifties(40, 59));
  EXPECT_FALSE(file_exists(f + ".5"));
}

// A record larger than the cap gets a file of its own.
TEST(TraceFileCap, ARecordLargerThanTheCapHasAFileOfItsOwn) {
  scratch_dir dir;
  const std::string f = dir.file("r.log");
  static const std::string big(300, 'b');
  run_monitor("LEVEL 1\nTRCMD B " + f + " 100\nGO\n", [] {
    dbg("r", 1, "rec %04d %s\n", 0, std::string(37, 'x').c_str());
    dbg("r", 1, "rec %04d %s\n", 1, std::string(37, 'x').c_str());
    dbg("r", 1, "%s\n", big.c_str());
    dbg("r", 1, "rec %04d %s\n", 2, std::string(37, 'x').c_str());
    dbg_quit();
  });
  trc_kept_close();
  EXPECT_EQ(read_file(f), fifty(2));
  EXPECT_EQ(read_file(f + ".1"), "\nr " + big + "\n");
  EXPECT_EQ(read_file(f + ".2"), fifties(0, 1));
}

// ===== JSON lines =====

// One function's checkpoints of every kind of conversion, for the fields.
int record_line;  // the line of the first checkpoint below
void every_kind_of_record() {
  record_line = __LINE__ + 1;
  dbg("kinds", 1, "i=%d u=%u neg=%ld big=%llu x=%x\n", 42, 7u, -5L, 18446744073709551615ULL, 255u);
  dbg("floats", 2, "%g %f %g %g %g %Lg", 1.5, 0.1, std::nan(""), HUGE_VAL, -HUGE_VAL, 2.5L);
  dbg("strings", 3, "%s|%.3s|%s|%c|%p|%%|%5d", "text", "abcdef", static_cast<const char *>(nullptr),
      'Z', reinterpret_cast<void *>(0x1234), 9);
  dbg("bytes \"q\"", 1, "ctl\t\x01 nl\n bad\xff\xc3( ok\xc3\xa9 %s", "\x7f\x80\xe2\x82\xac");
  (dbg)(nullptr, 1, "through the function, %d", 1);
}

// Every field of a record, read by Python's json module, as the monitor
// promises them: the message without its newlines, the values of the
// conversions as JSON numbers and strings, bytes that are not UTF-8 as
// \u00XX, the site's file, line and function where the macro made one.
TEST(JsonLines, EveryRecordIsOneObjectWithItsFields) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  const std::string f = dir.file("t.jsonl");
  run_monitor("LEVEL 3\nTRCMD L " + f + "\nGO\n", [] {
    every_kind_of_record();
    dbg_quit();
  });
  trc_kept_close();
  json_check::result r = json_check::check("lines", {f}, getpid());
  EXPECT_EQ(r.status, 0) << json_check::bad_lines(r);
  char thread[16];
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  const std::string head = std::string("{\"thread\":\"") + thread + "\",";
  auto site = [](int line) {
    return ",\"file\":\"" + std::string(__FILE__) + "\",\"line\":" + std::to_string(record_line + line) +
           ",\"func\":\"every_kind_of_record\"";
  };
  const std::string a = addr(reinterpret_cast<void *>(0x1234));
  std::vector<std::string> want = {
      head + "\"label\":\"kinds\",\"level\":1" + site(0) +
          ",\"message\":\"i=42 u=7 neg=-5 big=18446744073709551615 x=ff\","
          "\"args\":[42,7,-5,18446744073709551615,255]}",
      head + "\"label\":\"floats\",\"level\":2" + site(1) +
          ",\"message\":\"1.5 0.100000 nan inf -inf 2.5\",\"args\":[1.5,0.1,\"nan\",\"inf\",\"-inf\",2.5]}",
      head + "\"label\":\"strings\",\"level\":3" + site(2) + ",\"message\":\"text|abc|(null)|Z|" + a +
          "|%|    9\",\"args\":[\"text\",\"abc\",null,\"Z\",\"" + a + "\",9]}",
      head + "\"label\":\"bytes \\\"q\\\"\",\"level\":1" + site(4) +
          ",\"message\":\"ctl\\t\\u0001 nl\\n bad\\u00ff\\u00c3( ok\\u00e9 \\u007f\\u0080\\u20ac\","
          "\"args\":[\"\\u007f\\u0080\\u20ac\"]}",
      head + "\"label\":null,\"level\":1,\"message\":\"through the function, 1\",\"args\":[1]}",
  };
  EXPECT_EQ(r.lines, want);
}

// 16 threads of 1,000 records each: every line a whole JSON object, every
// record there once.
TEST(JsonLines, SixteenThreadsOfAThousandRecordsAllThereAndWhole) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  const std::string f = dir.file("t.jsonl");
  run_monitor("LEVEL 1\nTRCMD L " + f + "\nGO\n", [] {
    std::vector<std::thread> pool;
    for (int t = 0; t < 16; t++)
      pool.emplace_back([t] {
        for (int i = 0; i < 1000; i++) dbg("t", 1, "thread %d record %d\n", t, i);
      });
    for (std::thread &th : pool) th.join();
    dbg_quit();
  });
  trc_kept_close();
  json_check::result r = json_check::check("lines", {f}, getpid());
  ASSERT_EQ(r.status, 0) << json_check::bad_lines(r);
  std::set<std::pair<int, int>> seen;
  for (const std::string &l : r.lines) {
    int t = -1, i = -1;
    std::size_t at = l.find("\"message\":\"thread ");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "\"message\":\"thread %d record %d\"", &t, &i), 2) << l;
    EXPECT_NE(l.find(",\"args\":[" + std::to_string(t) + "," + std::to_string(i) + "]}"),
              std::string::npos)
        << l;
    EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << l;
  }
  EXPECT_EQ(seen.size(), 16000u);
  EXPECT_EQ(r.lines.size(), 16000u);
}

// Mode L's files rotate as mode B's do, each a file of whole lines.
TEST(JsonLines, RotatedFilesHoldWholeLinesUnderTheCap) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  const std::string f = dir.file("t.jsonl");
  run_monitor("LEVEL 1\nTRCMD L " + f + " 2K\nGO\n", [] {
    for (int i = 0; i < 60; i++) dbg("r", 1, "record %d\n", i);
    dbg_quit();
  });
  trc_kept_close();
  std::vector<std::string> files = {f + ".4", f + ".3", f + ".2", f + ".1", f};
  for (const std::string &file : files) {
    EXPECT_TRUE(file_exists(file)) << file;
    EXPECT_LE(read_file(file).size(), 2048u) << file;
  }
  json_check::result r = json_check::check("lines", files, getpid());
  ASSERT_EQ(r.status, 0) << json_check::bad_lines(r);
  // The newest records, in order, with none missing in between.
  ASSERT_FALSE(r.lines.empty());
  int first = -1;
  std::sscanf(r.lines[0].c_str() + r.lines[0].find("\"args\":["), "\"args\":[%d]", &first);
  EXPECT_GT(first, 0);
  for (std::size_t k = 0; k < r.lines.size(); k++)
    EXPECT_NE(r.lines[k].find("\"args\":[" + std::to_string(first + static_cast<int>(k)) + "]"),
              std::string::npos)
        << r.lines[k];
  EXPECT_EQ(first + static_cast<int>(r.lines.size()), 60);
}

// A record made into a buffer too small for it is cut soundly: every size
// from the least on gives one valid JSON value, never a byte past the end.
void cut_records(const std::string &path) {
  static const char *fmt = "%s \"%s\" %d %g";
  static const std::string text = "long \t\x01\xff\xc3\xa9 text " + std::string(600, 'y') + " end";
  std::string all;
  auto make = [&](std::size_t size, int kind, ...) {
    std::vector<char> buf(size + 16, '#');
    record_fields r = {};
    r.pid = 1;
    r.tid = 2;
    r.thread = "th\"read";
    r.label = "lab\\el";
    r.file = "f.c";
    r.line = 3;
    r.func = "fn";
    r.message = text.c_str();
    r.message_len = text.size();
    bool cut = false;
    va_list ap;
    va_start(ap, kind);
    std::size_t n = kind == 0   ? json_line(buf.data(), size, r, fmt, ap, &cut)
                    : kind == 1 ? trace_instant(buf.data(), size, r, &cut)
                    : kind == 2 ? trace_name_event(buf.data(), size, false, 1, 2, text.c_str(), &cut)
                                : trace_stop(buf.data(), size, text.c_str(), 1, 2, 5, 9, &cut);
    va_end(ap);
    EXPECT_LE(n, size);
    for (std::size_t i = size; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << "size " << size;
    std::string v(buf.data(), n);
    if (!v.empty() && v.back() == '\n') v.pop_back();
    all += v + "\n";
  };
  for (int kind = 0; kind < 4; kind++)
    for (std::size_t size = json_room_least; size < 1600; size++)
      make(size, kind, text.c_str(), text.c_str(), 7, 0.5);
  write_file(path, all);
}

TEST(JsonRecord, ARecordCutToItsBufferIsStillValidJson) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  cut_records(dir.file("cut"));
  json_check::result r = json_check::check("parse", {dir.file("cut")});
  EXPECT_EQ(r.status, 0) << json_check::bad_lines(r);
}

// ===== Trace events =====

// The timeline of a run with a stop: the process's and the thread's names,
// each record an instant event, the stop a complete event "STOPPED AT
// end", and the prompt of dbg_init one "STOPPED AT init"; never closed.
TEST(Timeline, RecordsAreInstantsAndStopsCompleteEvents) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  const std::string f = dir.file("t.json");
  static int line;
  run_monitor("LEVEL 1\nTRCMD P " + f + "\nSTOP 1 end\nGO\nGO\n", [] {
    line = __LINE__ + 1;
    dbg("a", 1, "first %d\n", 1);
    dbg("end", 0, nullptr);
    (dbg)("b", 1, "second");
    dbg_quit();
  });
  trc_kept_close();
  std::string text = read_file(f);
  EXPECT_EQ(text.substr(0, 2), "[\n");
  json_check::result r = json_check::check("events", {f}, getpid());
  ASSERT_EQ(r.status, 0) << json_check::bad_lines(r);
  char thread[16];
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  const std::string file = std::string("\"file\":\"") + __FILE__ + "\",\"line\":" + std::to_string(line);
  std::vector<std::string> want = {
      "M process_name " + std::string(program_invocation_short_name),
      "M thread_name " + std::string(thread),
      "X STOPPED AT init",
      "i {\"name\":\"a\",\"args\":{\"level\":1," + file +
          ",\"func\":\"operator()\",\"message\":\"first 1\"}}",
      "X STOPPED AT end",
      "i {\"name\":\"b\",\"args\":{\"level\":1,\"message\":\"second\"}}",
  };
  EXPECT_EQ(r.lines, want);
}

// 16 threads of 1,000 records each: every record an event once, every
// thread named before its first event.
TEST(Timeline, SixteenThreadsOfAThousandRecordsAllThereAndWhole) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  const std::string f = dir.file("t.json");
  run_monitor("LEVEL 1\nTRCMD P " + f + "\nGO\n", [] {
    std::vector<std::thread> pool;
    for (int t = 0; t < 16; t++)
      pool.emplace_back([t] {
        pthread_setname_np(pthread_self(), ("worker-" + std::to_string(t)).c_str());
        for (int i = 0; i < 1000; i++) dbg("t", 1, "thread %d record %d\n", t, i);
      });
    for (std::thread &th : pool) th.join();
    dbg_quit();
  });
  trc_kept_close();
  json_check::result r = json_check::check("events", {f}, getpid());
  ASSERT_EQ(r.status, 0) << json_check::bad_lines(r);
  std::set<std::pair<int, int>> seen;
  std::set<std::string> names;
  for (const std::string &l : r.lines) {
    if (l.rfind("M thread_name ", 0) == 0) names.insert(l.substr(14));
    if (l[0] != 'i') continue;
    int t = -1, i = -1;
    std::size_t at = l.find("\"message\":\"thread ");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "\"message\":\"thread %d record %d\"", &t, &i), 2) << l;
    EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << l;
  }
  EXPECT_EQ(seen.size(), 16000u);
  for (int t = 0; t < 16; t++) EXPECT_EQ(names.count("worker-" + std::to_string(t)), 1u) << t;
}

// Every file of a rotated timeline begins with "[" and the process's name,
// and names each thread again before its first event there.
TEST(Timeline, EveryRotatedFileBeginsAgainWithTheNames) {
  REQUIRE_PYTHON();
  scratch_dir dir;
  const std::string f = dir.file("t.json");
  run_monitor("LEVEL 1\nTRCMD P " + f + " 2K\nGO\n", [] {
    for (int i = 0; i < 60; i++) dbg("r", 1, "record %d\n", i);
    dbg_quit();
  });
  trc_kept_close();
  for (const std::string &file : {f + ".4", f + ".3", f + ".2", f + ".1", f}) {
    SCOPED_TRACE(file);
    EXPECT_LE(read_file(file).size(), 2048u);
    json_check::result r = json_check::check("events", {file}, getpid());
    ASSERT_EQ(r.status, 0) << json_check::bad_lines(r);
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].rfind("M process_name ", 0), 0u);
    EXPECT_EQ(r.lines[1].rfind("M thread_name ", 0), 0u);
  }
}

// ===== Files that a killed or forking host leaves =====

bool kept_env(const char *what) {
  setenv("KEPT_HOST", what, 1);
  return true;
}

// kill -9 of a host that writes records all the time: mode L's file ends
// with a whole line and every line parses; mode P's file parses as it is
// (with the "]" that a viewer adds).  The one exception is the kernel's: a
// write that the kill stops at a page boundary.
TEST(StructuredFiles, KillNineLeavesFilesThatParse) {
  REQUIRE_PYTHON();
  for (const char *mode : {"L", "P"}) {
    SCOPED_TRACE(mode);
    scratch_dir dir;
    const std::string file = dir.file("k.json");
    pid_t pid = start_kept_host_forever(dir, std::string("LEVEL 1\nTRCMD ") + mode + " k.json\nGO\n");
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 1000 && read_file(file).size() < 20000; i++) usleep(10000);
    usleep(120000);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // Whole records up to where the kernel may have stopped the last write.
    std::string text = read_file(file);
    if (cut_at_page_by_kill(text)) write_file(file, text);
    json_check::result r = json_check::check(mode[0] == 'L' ? "lines" : "events", {file}, pid);
    ASSERT_EQ(r.status, 0) << json_check::bad_lines(r);
    // The records in order, none missing.
    long expect = 0;
    for (const std::string &l : r.lines) {
      std::size_t at = l.find("seq=");
      if (at == std::string::npos) continue;
      EXPECT_EQ(std::atol(l.c_str() + at + 4), expect) << l;
      expect++;
    }
    EXPECT_GT(expect, 100);
  }
}

// A fork child writes to a file of its own when the name has %p, else to
// its parent's; a child's timeline begins as every timeline does, and one
// in the parent's file names the child's process there.
TEST(StructuredFiles, AForkChildWritesItsOwnFileWithPercentPElseItsParents) {
  REQUIRE_PYTHON();
  struct row {
    const char *mode, *name;
  };
  for (const row &c : {row{"B", "k-%p.log"}, row{"B", "k.log"}, row{"L", "k-%p.log"},
                       row{"L", "k.log"}, row{"P", "k-%p.log"}, row{"P", "k.log"}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.name);
    scratch_dir dir;
    int status = spawn::run(KEPT_HOST_PATH,
                            std::string("LEVEL 1\nTRCMD ") + c.mode + " " + c.name + "\nGO\n",
                            dir.path(), dir.file("out"), dir.file("err"),
                            [] { return kept_env("family"); });
    ASSERT_EQ(status, 0) << read_file(dir.file("err"));
    std::string out = read_file(dir.file("out"));
    int child = 0;
    ASSERT_EQ(std::sscanf(between(out, "child ", "\n").c_str(), "%d", &child), 1) << out;
    bool own = std::string(c.name).find("%p") != std::string::npos;
    std::vector<std::string> parent_files, child_files;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
      std::string n = e.path().filename();
      if (n.rfind("k", 0) != 0) continue;
      if (n == "k-" + std::to_string(child) + ".log") child_files.push_back(e.path());
      else parent_files.push_back(e.path());
    }
    ASSERT_EQ(parent_files.size(), 1u);
    ASSERT_EQ(child_files.size(), own ? 1u : 0u);
    auto records = [&](const std::string &file) {
      std::multiset<std::string> got;
      std::string text = read_file(file);
      if (c.mode[0] == 'B') {  // "\nrec <message>\n" each
        for (std::size_t a = 0, b; a < text.size(); a = b + 1) {
          b = text.find('\n', a);
          if (b == std::string::npos) b = text.size();
          if (b > a) got.insert(text.substr(a, b - a).substr(4));
        }
        return got;
      }
      json_check::result r = json_check::check(c.mode[0] == 'L' ? "lines" : "events", {file});
      EXPECT_EQ(r.status, 0) << json_check::bad_lines(r);
      for (const std::string &l : r.lines) {
        std::size_t at = l.find("\"message\":\"");
        if (at != std::string::npos) got.insert(l.substr(at + 11, l.find('"', at + 11) - at - 11));
        else if (l.rfind("M process_name", 0) == 0) got.insert(l);
      }
      return got;
    };
    std::multiset<std::string> parent = records(parent_files[0]), want_parent, want_child;
    for (int i = 0; i < 6; i++) want_parent.insert("parent seq=" + std::to_string(i));
    for (int i = 0; i < 3; i++) want_child.insert("child seq=" + std::to_string(i));
    if (c.mode[0] == 'P') {
      want_parent.insert("M process_name kept_host");
      want_child.insert("M process_name kept_host");
    }
    if (own) {
      EXPECT_EQ(parent, want_parent);
      EXPECT_EQ(records(child_files[0]), want_child);
    } else {
      want_parent.insert(want_child.begin(), want_child.end());
      EXPECT_EQ(parent, want_parent);
    }
  }
}

// A child that writes to its parent's file never rotates it: only the
// parent, which counts its own records, does.
TEST(StructuredFiles, AForkChildNeverRotatesItsParentsFile) {
  scratch_dir dir;
  int status = spawn::run(KEPT_HOST_PATH, "LEVEL 1\nTRCMD B k.log 100\nGO\n", dir.path(),
                          dir.file("out"), dir.file("err"), [] { return kept_env("family"); });
  ASSERT_EQ(status, 0) << read_file(dir.file("err"));
  auto recs = [](const char *who, int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += std::string("\nrec ") + who + " seq=" + std::to_string(i) + "\n";
    return s;
  };
  // 18 bytes a record of the parent's: its sixth would take its count past
  // 100 (the child's 51 bytes are not in it).
  EXPECT_EQ(read_file(dir.file("k.log.1")), recs("parent", 0, 2) + recs("child", 0, 2) + recs("parent", 3, 4));
  EXPECT_EQ(read_file(dir.file("k.log")), recs("parent", 5, 5));
  EXPECT_FALSE(file_exists(dir.file("k.log.2")));
}

}  // namespace
