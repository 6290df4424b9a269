// SPDX-License-Identifier: MIT
// threads_test.cpp -- many threads at once: whole records, exact counters,
// one prompt at a time with THREADS, and checkpoints from a signal handler,
// each in a host of its own (threads_host); stack walks in a worker thread,
// in this process.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "harness.h"
#include "inproc.h"
#include "monitor.h"
#include "checkpoint.h"
#include "records.h"
#include "text.h"

using namespace monitor;

namespace {


// The host's case and sizes, through its environment.
void host_case(const char *which, int threads, int count) {
  setenv("THREADS_HOST_CASE", which, 1);
  setenv("THREADS_HOST_N", std::to_string(threads).c_str(), 1);
  setenv("THREADS_HOST_COUNT", std::to_string(count).c_str(), 1);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The worker lines "\nworker NAME TID" taken out of the output: name -> tid.
std::map<std::string, std::string> take_workers(std::string *out) {
  static const std::regex worker("\nworker (w[0-9]{2}) ([0-9]+)");
  std::map<std::string, std::string> tids;
  for (std::sregex_iterator it(out->begin(), out->end(), worker), end; it != end; ++it)
    tids[(*it)[1]] = (*it)[2];
  *out = std::regex_replace(*out, worker, "");
  return tids;
}

// Counts every record "rec tT iI" among the lines and fails on any other
// line than those listed in `others`.
std::map<std::pair<int, int>, int> count_records(const std::string &text,
                                                 const std::set<std::string> &others) {
  static const std::regex rec("(?:rec|pt) t([0-9]+) i([0-9]+)");
  std::map<std::pair<int, int>, int> seen;
  int garbled = 0;
  for (const std::string &line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, rec))
      seen[{std::stoi(m[1]), std::stoi(m[2])}]++;
    else if (!others.count(line) && line.rfind("worker ", 0) != 0 && line.rfind("watched ", 0) != 0 &&
             garbled++ < 5)
      ADD_FAILURE() << "not a whole record: \"" << line << "\"";
  }
  return seen;
}

// The threads host run (its case set) with RING 4096, trace mode `mode`
// and a stop at "end", where RING lists the records: *stop, where the
// output shows that stop (npos: nowhere), and *listing, RING's answer.
run_result run_to_listing(const char *mode, std::size_t *stop, std::string *listing) {
  run_result r = run_program(THREADS_HOST_PATH,
                             std::string("RING 4096\nTRCMD ") + mode + "\nSTOP 1 end\nGO\nRING\nGO\n", "", 120);
  static const std::string at_end = "\nSTOPPED AT end\nDBG>> ";
  *stop = r.out.find(at_end);
  if (*stop != std::string::npos) {
    std::size_t from = *stop + at_end.size(), to = r.out.find("\nDBG>> ", from);
    *listing = r.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }
  return r;
}

// Each record "rec tT iI" of a listing, in its order, with the number that
// thread T's next record would have if none were missing.
std::vector<std::tuple<int, int, int>> records_in_order(const std::string &listing) {
  static const std::regex rec("rec t([0-9]+) i([0-9]+)");
  std::vector<std::tuple<int, int, int>> out;
  std::map<int, int> next;
  for (const std::string &line : lines_of(listing)) {
    std::smatch m;
    if (!std::regex_match(line, m, rec)) continue;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    out.emplace_back(t, i, next[t]);
    next[t] = i + 1;
  }
  return out;
}

void expect_each_once(const std::map<std::pair<int, int>, int> &seen, int threads, int count,
                      const char *where) {
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * count)) << where;
  int twice = 0;
  for (const auto &[key, n] : seen)
    if (n != 1 && twice++ < 5)
      ADD_FAILURE() << where << ": record t" << key.first << " i" << key.second << " " << n
                    << " times";
  for (const auto &[key, n] : seen)
    EXPECT_TRUE(key.first < threads && key.second < count) << where << " t" << key.first;
}

// ===== Records =====

TEST(Threads, EveryRecordIsWrittenOnceAndWholeOnTheConsoleAndInTheFile) {
  constexpr int threads = 16, count = 10000;
  scratch_dir dir;
  host_case("records", threads, count);
  run_result r = run_program(THREADS_HOST_PATH, "TRCMD A trace.txt\nGO\n", dir.path(), 120);
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  std::set<std::string> others = {"", "DBG>> ", "done"};
  expect_each_once(count_records(r.out, others), threads, count, "console");
  expect_each_once(count_records(read_file(dir.file("trace.txt")), {""}), threads, count, "file");
}

// The records of mode R (kept without the lock) and of mode C, listed by
// RING once every worker has ended: each record once and whole, each
// thread's in its own order; in mode C the listing is what the console got.
TEST(Threads, RingKeepsEveryThreadsRecordsWholeInOrderAfterTheThreadsEnd) {
  constexpr int threads = 16, count = 250;  // 4,000 records: all of them kept by RING 4096
  const std::regex rec("rec t([0-9]+) i([0-9]+)");
  for (const char *mode : {"R", "C"}) {
    host_case("ring", threads, count);
    std::size_t stop = 0;
    std::string listing;
    run_result r = run_to_listing(mode, &stop, &listing);
    ASSERT_EQ(r.status, 0) << mode;
    ASSERT_NE(stop, std::string::npos) << mode << r.out.substr(0, 2000);
    auto seen = count_records(listing, {""});
    expect_each_once(seen, threads, count, mode);
    for (const auto &[t, i, expected] : records_in_order(listing)) {
      EXPECT_EQ(i, expected) << mode << ": thread " << t << " out of order";
    }
    if (std::string(mode) == "C") {
      // The console's records, in the order written, are the listing.
      std::string console;
      std::istringstream out(r.out.substr(0, stop));
      for (std::string line; std::getline(out, line);)
        if (std::regex_match(line, rec)) console += "\n" + line;
      EXPECT_EQ(listing, console);
    }
  }
}

// A thread that records from a destructor that runs after the monitor's has
// ended its buffer: another thread may take that buffer then, and the two
// must not write it at once.  Every thread buffer is taken (62 threads that
// stay, and the one that ends, t0), so that the two threads recording then
// (t0 late, and t1) share one buffer between them, each in turn, and the
// shared buffer when neither has it.  Whichever took the buffer last keeps
// its records there (a reused buffer's earlier records are no longer
// listed), so RING lists at least one thread's worth of records, each once,
// whole and in its thread's order.  (Written at once by both, the buffer's
// records were lost whole.)
TEST(Threads, ARecordFromALateDestructorNeverSharesTheBufferItsThreadLeft) {
  constexpr int count = 1500;
  for (const char *mode : {"R", "C"}) {
    host_case("late", 0, count);
    std::size_t stop = 0;
    std::string listing;
    run_result r = run_to_listing(mode, &stop, &listing);
    ASSERT_EQ(r.status, 0) << mode;
    ASSERT_NE(stop, std::string::npos) << mode << r.out.substr(0, 2000);
    std::map<std::pair<int, int>, int> seen = count_records(listing, {"", "hold h"});
    int listed = 0;
    for (const auto &[key, n] : seen) {
      EXPECT_EQ(n, 1) << mode << ": t" << key.first << " i" << key.second;
      listed += n;
    }
    EXPECT_GE(listed, count - 1) << mode;
    for (const auto &[t, i, expected] : records_in_order(listing)) {
      EXPECT_GE(i, expected) << mode << ": thread " << t << " out of order";
    }
  }
}

// The same in mode C with STAMP B: RING shows each record with the very
// stamp the console showed (the time to the microsecond and the thread),
// in the console's order.
TEST(Threads, InModeCTheRingShowsTheConsolesStampsInItsOrder) {
  constexpr int threads = 16, count = 250;
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[[0-9]+\] rec t([0-9]+) i([0-9]+))");
  host_case("ring", threads, count);
  run_result r = run_program(THREADS_HOST_PATH, "RING 4096\nTRCMD C\nSTAMP B\nSTOP 1 end\nGO\nRING\nGO\n",
                             "", 120);
  ASSERT_EQ(r.status, 0);
  std::size_t stop = r.out.find("\nSTOPPED AT end\nDBG>> ");
  ASSERT_NE(stop, std::string::npos) << r.out.substr(0, 2000);
  std::size_t list_at = stop + std::strlen("\nSTOPPED AT end\nDBG>> ");
  std::size_t list_end = r.out.find("\nDBG>> ", list_at);
  ASSERT_NE(list_end, std::string::npos);
  std::string listing = r.out.substr(list_at, list_end - list_at);
  std::string console;
  int records = 0;
  std::istringstream out(r.out.substr(0, stop));
  for (std::string line; std::getline(out, line);)
    if (std::regex_match(line, stamped)) console += "\n" + line, records++;
  EXPECT_EQ(records, threads * count);
  EXPECT_EQ(listing, console);
}

// ===== Counters =====

// The records that a run of `points` trace points writes with this
// granularity and trace skip, one point after another.
int model_records(int points, int gran, int skip) {
  int written = 0, n = 0;
  for (int i = 0; i < points; i++) {
    n = (n + 1) % gran;
    if (n != 0 || skip != 0) {
      if (skip != 0) skip--;
    } else {
      written++;
    }
  }
  return written;
}

TEST(Threads, SkipAndGranularityCountsAreExactAcrossThreads) {
  constexpr int threads = 16, count = 625, points = threads * count;
  struct row {
    std::string script;
    int stops;    // "STOPPED AT pt" seen
    int records;  // trace records written
  };
  const row rows[] = {
      // With 10,000 stop points, the 10,000th stops after SSKIP 9999, none after SSKIP 10000.
      {"STOP 1 pt\nTRACE 1\nSSKIP 9999\nGO\nSTAT\nGO\n", 1, 0},
      {"STOP 1 pt\nTRACE 1\nSSKIP 10000\nGO\n", 0, 0},
      {"TSKIP 777\nGO\n", 0, model_records(points, 1, 777)},
      {"GRAN 7\nGO\n", 0, model_records(points, 7, 0)},
      {"GRAN 7\nTSKIP 100\nGO\n", 0, model_records(points, 7, 100)},
  };
  for (const row &c : rows) {
    host_case("points", threads, count);
    run_result r = run_program(THREADS_HOST_PATH, c.script, "", 120);
    ASSERT_EQ(r.status, 0) << c.script;
    std::size_t stops = 0;
    for (std::size_t at = r.out.find("\nSTOPPED AT pt"); at != std::string::npos;
         at = r.out.find("\nSTOPPED AT pt", at + 1))
      stops++;
    EXPECT_EQ(stops, static_cast<std::size_t>(c.stops)) << c.script;
    if (c.stops) {
      EXPECT_NE(r.out.find("\nSTOPPED AT: pt  skip count =0\n"), std::string::npos);
    }
    auto seen = count_records(r.out, {"", "DBG>> ", "done", "STOPPED AT pt", "STOPPED AT: pt  skip count =0",
                                      "STOPS AT:", " 1 pt", "TRACES AT:", "NOW WATCHING: 1=0000000000000000 "
                                      "2=0000000000000000 3=0000000000000000",
                                      "MODES: watch = O, stack check = O, trace = C",
                                      "TRACE CONTROLS: gran = 1, skip = 0, level = 0"});
    int records = 0;
    for (const auto &[key, n] : seen) records += n;
    EXPECT_EQ(records, c.records) << c.script;
  }
}

// The trace counters as one thread counts them, point by point: a model of
// the skip count, the every-n count and what they select.
struct counters_model {
  int skip, count, gran;
  bool point() {  // one trace point; true when it is recorded
    count = gran == 1 ? 0 : static_cast<std::int16_t>((count + 1) % gran);
    if (count != 0 || skip != 0) {
      if (skip != 0 && skip != INT16_MIN) skip--;
      return false;
    }
    return true;
  }
};

// Numbered trace points (taken by many threads at once) select exactly the
// trace points, and leave exactly the counters, that one thread counting
// them one after another would: from every kind of starting counters (a
// skip that ends, one that never does, one at its least value, an every-n
// count beyond the granularity or below 0, a negative granularity, as LOAD
// may give), over runs that end before, at and after the skip count.
TEST(TraceCounters, NumberedTracePointsFromManyThreadsCountAsOneThreadWould) {
  struct row {
    std::int16_t skip, count, gran;
  };
  const row rows[] = {
      {0, 0, 1},      {0, 0, 7},      {100, 0, 1},     {100, 0, 7},    {777, 3, 10},
      {-1, 0, 3},     {-32767, 0, 1}, {-32768, 2, 5},  {0, 6, 7},      {0, 20, 7},
      {5, -9, 4},     {0, -3, 1},     {3, 2, -3},      {0, 0, -1},     {32767, 0, 2},
      {0, 32767, -32768}, {12, 0, 32767},
  };
  const int thread_counts[] = {16, 1};
  const int runs[] = {0, 1, 99, 100, 20000};
  saved_settings before;
  settings_copy(&before);
  for (const row &c : rows)
    for (int threads : thread_counts)
      for (int points : runs) {
        trace_counts_hold();  // counted one by one while the counters are set
        edit_settings([&](saved_settings &s) {
          s.dbg_trc_skip = c.skip;
          s.dbg_count = c.count;
          s.dbg_gran = c.gran;
        });
        counters_model model = {c.skip, c.count, c.gran};
        int want = 0;
        for (int i = 0; i < points; i++) want += model.point();
        trace_counts_share();
        std::atomic<int> got{0}, next{0};
        std::vector<pthread_t> ids(static_cast<std::size_t>(threads));
        struct run_state {
          std::atomic<int> *got, *next;
          int points;
        } st = {&got, &next, points};
        for (pthread_t &id : ids)
          pthread_create(&id, nullptr, [](void *p) -> void * {
            auto *st = static_cast<run_state *>(p);
            while (st->next->fetch_add(1) < st->points)
              if (trace_point_selected()) st->got->fetch_add(1);
            return nullptr;
          }, &st);
        for (pthread_t id : ids) pthread_join(id, nullptr);
        trace_counts_hold();
        std::string where = "skip " + std::to_string(c.skip) + " count " + std::to_string(c.count) +
                            " gran " + std::to_string(c.gran) + ", " + std::to_string(points) +
                            " points from " + std::to_string(threads) + " threads";
        EXPECT_EQ(got.load(), want) << where;
        EXPECT_EQ(dbg_trc_skip, model.skip) << where;
        EXPECT_EQ(dbg_count, model.count) << where;
        // Counted one by one again once held.
        counters_model after = model;
        EXPECT_EQ(trace_point_selected(), after.point()) << where;
        EXPECT_EQ(dbg_count, after.count) << where;
      }
  settings_take(before);
}

// Trace modes R and B keep their records without the lock under TSKIP and
// GRAN too: from 16 threads, what RING lists once they have ended (mode R)
// or what the file holds (mode B), and the counters that STAT shows and
// SAVE writes then, are what one thread counting every trace point would
// give ("end", after the workers, is one too).  In the "wide" host every
// fourth record is too wide for mode B's file to take from its slot: it
// goes the locked way, counted once.
TEST(Threads, RecordsWithoutTheLockUnderSkipAndGranularityAreExactAcrossThreads) {
  constexpr int threads = 16, count = 1000, points = threads * count + 1;
  struct row {
    const char *mode;  // TRCMD's argument
    const char *host;  // the host's case
    const char *settings;
    int skip, gran;
  };
  const row rows[] = {
      {"R", "ring", "GRAN 7\n", 0, 7},
      {"R", "ring", "TSKIP 13000\n", 13000, 1},
      {"R", "ring", "GRAN 5\nTSKIP 2000\n", 2000, 5},
      {"R", "ring", "TSKIP 20000\n", 20000, 1},
      {"R", "ring", "GRAN 4\nTSKIP -5\n", -5, 4},
      {"B trace.txt", "ring", "GRAN 3\nTSKIP 1000\n", 1000, 3},
      {"B trace.txt", "wide", "GRAN 3\nTSKIP 1000\n", 1000, 3},
      {"B trace.txt", "wide", "GRAN 2\n", 0, 2},
      {"B trace.txt", "wide", "TSKIP 17000\n", 17000, 1},
  };
  const std::regex rec("rec t([0-9]+) i *([0-9]+)");
  for (const row &c : rows) {
    std::string what = std::string(c.mode) + ", " + c.host + ", " + c.settings;
    bool ring = std::string(c.mode) == "R";
    counters_model model = {c.skip, 0, c.gran};
    int want = 0;
    for (int i = 0; i < points; i++) want += model.point() && i < points - 1;
    if (ring) {
      ASSERT_LE(want, 4096) << "RING lists them all";
    }
    scratch_dir dir;
    host_case(c.host, threads, count);
    run_result r = run_program(THREADS_HOST_PATH,
                               std::string("RING 4096\nTRCMD ") + c.mode + "\n" + c.settings +
                                   "STOP 1 end\nGO\nRING\nSAVE st.dat\nSTAT\nGO\n",
                               dir.path(), 120);
    ASSERT_EQ(r.status, 0) << what;
    std::size_t stop = r.out.find("\nSTOPPED AT end\nDBG>> ");
    ASSERT_NE(stop, std::string::npos) << what << r.out.substr(0, 2000);
    std::size_t list_at = stop + std::strlen("\nSTOPPED AT end\nDBG>> ");
    std::size_t list_end = r.out.find("\nDBG>> ", list_at);
    ASSERT_NE(list_end, std::string::npos) << what;
    std::string records_text = ring ? r.out.substr(list_at, list_end - list_at)
                                    : read_file(dir.file("trace.txt"));
    std::map<std::pair<int, int>, int> seen;
    int others = 0;
    for (const std::string &line : lines_of(records_text)) {
      std::smatch m;
      if (std::regex_match(line, m, rec)) seen[{std::stoi(m[1]), std::stoi(m[2])}]++;
      else if (!line.empty() && others++ < 3) ADD_FAILURE() << what << ": not a record: " << line.substr(0, 80);
    }
    int records = 0, twice = 0;
    for (const auto &[key, n] : seen) records += n, twice += n != 1;
    EXPECT_EQ(records, want) << what;
    EXPECT_EQ(twice, 0) << what;
    std::string controls = "\nTRACE CONTROLS: gran = " + std::to_string(c.gran) +
                           ", skip = " + std::to_string(model.skip) + ", level = 0";
    EXPECT_NE(r.out.find(controls), std::string::npos) << what << controls;
    std::vector<std::string> saved = lines_of(read_file(dir.file("st.dat")));
    ASSERT_GE(saved.size(), 5u) << what;
    EXPECT_EQ(saved[1], std::to_string(model.skip)) << what;
    EXPECT_EQ(saved[4], std::to_string(model.count)) << what;
  }
}

TEST(Threads, AWatchedChangeIsReportedOnce) {
  host_case("watch", 16, 200);
  session s(THREADS_HOST_PATH);
  std::string head = s.until_prompt();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("watched (0x[0-9a-f]+)"))) << head;
  s.send("WATCH 1 " + m[1].str());
  s.until_prompt();
  s.send("WATMD A");
  s.until_prompt();
  s.send("GO");
  std::string stop = s.until_prompt();
  EXPECT_NE(stop.find("\nWATCH: "), std::string::npos) << stop;
  EXPECT_NE(stop.find("old = 0, new = 1\nSTOPPED AT quiet"), std::string::npos) << stop;
  s.send("GO");
  EXPECT_EQ(s.finish(60), 0);
  std::size_t reports = 0;
  for (std::size_t at = s.transcript().find("\nWATCH: "); at != std::string::npos;
       at = s.transcript().find("\nWATCH: ", at + 1))
    reports++;
  EXPECT_EQ(reports, 1u) << s.transcript();
}

// ===== Stops =====

std::string pattern(int k) { return "abcdefghijklmnopqrstuvwxyz" + std::to_string(100 + k); }

TEST(Threads, SixteenThreadsStopOneAfterAnotherAndEachLineReachesItsPrompt) {
  constexpr int threads = 16;
  host_case("stops", threads, 1);
  std::string script = "STOP 1 hit\nGO\n";
  for (int k = 0; k < threads; k++) script += "TRACE 2 " + pattern(k) + "\nGO\n";
  run_result r = run_program(THREADS_HOST_PATH, script, "", 60);
  ASSERT_EQ(r.status, 0);
  std::string out = r.out;
  EXPECT_EQ(take_workers(&out).size(), static_cast<std::size_t>(threads));
  std::string want = P + "\nSTOPS AT:\n 1 hit" + P;
  for (int k = 0; k < threads; k++)
    want += "\nSTOPPED AT hit" + P + "\nTRACES AT:\n 1 *\n 2 " + pattern(k) + P;
  want += "\ndone";
  EXPECT_EQ(out.substr(out.find(P)), want);
}

TEST(Threads, ThreadsListsThePromptsThreadThenTheWaitingOnesInArrivalOrder) {
  constexpr int threads = 16;
  host_case("stops", threads, 1);
  session s(THREADS_HOST_PATH);
  std::string init = s.until_prompt();
  s.send("THREADS");
  std::string listing = s.until_prompt();
  EXPECT_TRUE(std::regex_match(listing, std::regex("\nTHREADS:\n\\* [0-9]+ threads_host init" + P)))
      << listing;
  s.send("STOP 1 hit");
  s.until_prompt();
  s.send("GO");
  std::set<std::string> stopped;
  std::map<std::string, std::string> tids;
  static const std::regex line("\n(\\*| ) ([0-9]+) (w[0-9]{2}|-|threads_host) (hit|init|\\(null\\))");
  for (int k = 0; k < threads; k++) {
    std::string stop = s.until_prompt();
    ASSERT_NE(stop.find("\nSTOPPED AT hit" + P), std::string::npos) << stop;
    // Every other thread that has not stopped yet comes to wait at its checkpoint.
    std::vector<std::pair<std::string, std::string>> listed;
    for (int tries = 0; tries < 200; tries++) {
      s.send("THREADS");
      std::string text = s.until_prompt();
      ASSERT_EQ(text.rfind("\nTHREADS:", 0), 0u) << text;
      listed.clear();
      for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        EXPECT_EQ((*it)[4], "hit") << text;
        listed.push_back({(*it)[1], (*it)[3]});
        tids[(*it)[3]] = (*it)[2];
      }
      if (listed.size() == static_cast<std::size_t>(threads - k)) break;
      usleep(20000);
    }
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(threads - k));
    EXPECT_EQ(listed[0].first, "*");
    for (std::size_t i = 1; i < listed.size(); i++) EXPECT_EQ(listed[i].first, " ");
    EXPECT_TRUE(stopped.insert(listed[0].second).second) << listed[0].second << " stopped twice";
    for (std::size_t i = 1; i < listed.size(); i++)
      EXPECT_FALSE(stopped.count(listed[i].second)) << listed[i].second << " waits again";
    s.send("GO");
  }
  EXPECT_EQ(s.finish(60), 0);
  std::string all = s.transcript();
  std::map<std::string, std::string> workers = take_workers(&all);
  EXPECT_EQ(stopped.size(), static_cast<std::size_t>(threads));
  for (const auto &[name, tid] : workers) EXPECT_EQ(tids[name], tid) << name;
}

// ===== Re-entry =====

TEST(Threads, ACheckpointInASignalHandlerInsideTheMonitorReturnsAtOnce) {
  constexpr int count = 20000;
  host_case("signal", 1, count);
  // STAT at the first prompt: the timer fires while the prompt is open, too.
  run_result r = run_program(THREADS_HOST_PATH, "STAT\nGO\n", "", 60);
  ASSERT_EQ(r.status, 0);
  std::map<int, int> seen;
  for (const std::string &l : lines_of(r.out)) {
    if (l.rfind("rec i", 0) == 0) seen[std::stoi(l.substr(5))]++;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  for (const auto &[i, n] : seen) EXPECT_EQ(n, 1) << i;
}

// ===== Stack walks in a worker thread =====

enum damage { sound, inward, zero_link };

struct worker_walk {
  damage how = sound;
  bool stop = false;  // STACK at a stop, instead of stk_chk
  std::uintptr_t frame[4] = {};
  std::uintptr_t ret[4] = {};
  std::uintptr_t link[4] = {};  // the saved frame address of each level
  std::uintptr_t lo = 0, hi = 0;  // the worker's stack
  int result = -1;
};

TEST_FRAME void level(worker_walk *w, int i) {
  std::uintptr_t f = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  w->frame[i] = f;
  w->ret[i] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  volatile std::uintptr_t *link = reinterpret_cast<volatile std::uintptr_t *>(f);
  std::uintptr_t saved = *link;
  w->link[i] = saved;
  if (i == 2 && w->how == inward) *link = f - 2 * sizeof(std::uintptr_t);
  if (i == 1 && w->how == zero_link) *link = 0;
  if (i < 3) {
    level(w, i + 1);
  } else if (w->stop) {
    dbg("here", 99, nullptr);
  } else {
    w->result = stk_chk();
  }
  *link = saved;
  asm volatile("" ::: "memory");
}

TEST_FRAME void *worker_main(void *p) {
  worker_walk *w = static_cast<worker_walk *>(p);
  pthread_attr_t attr;
  void *addr;
  std::size_t size;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  w->lo = reinterpret_cast<std::uintptr_t>(addr);
  w->hi = w->lo + size;
  level(w, 1);
  asm volatile("" ::: "memory");
  return nullptr;
}

TEST_FRAME void init_then_worker(void *p) {
  dbg_init();
  pthread_t t;
  pthread_create(&t, nullptr, worker_main, p);
  pthread_join(t, nullptr);
  asm volatile("" ::: "memory");
}

std::string frame_line(std::uintptr_t fp, std::uintptr_t next, std::uintptr_t ret) {
  return "\nFP: " + addr(fp) + " Next FP: " + addr(next) + " Ret.addr.: " + addr(ret);
}

TEST(WorkerWalk, StackCheckIsSilentOverASoundChainAndReportsAnInwardLink) {
  struct row {
    damage how;
    int result;
  };
  for (row c : {row{sound, 1}, row{zero_link, 1}, row{inward, 0}}) {
    worker_walk w;
    w.how = c.how;
    std::string out = run_scripted("GO\n", init_then_worker, &w);
    EXPECT_EQ(w.result, c.result) << c.how;
    std::string want = P;
    if (c.how == inward) {
      std::uintptr_t bad = w.frame[2] - 2 * sizeof(std::uintptr_t);
      char hex[32];
      std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(bad));
      // stk_chk starts at its caller's caller, level 2, whose link leads inward.
      want += "\nSTACK: Bad frame pointer at " + addr(w.frame[2]) + " = " + addr(bad) + ", " + hex;
    }
    EXPECT_EQ(out, want) << c.how;
  }
}

TEST(WorkerWalk, StackAtAStopListsTheWorkersFramesOutToItsStackEnd) {
  worker_walk w;
  w.stop = true;
  std::string out = run_scripted("STOP 1 here\nGO\nSTACK\nGO\n", init_then_worker, &w);
  std::string head = P + "\nSTOPS AT:\n 1 here" + P + "\nSTOPPED AT here" + P;
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  std::string want = frame_line(w.frame[3], w.frame[2], w.ret[3]) +
                     frame_line(w.frame[2], w.frame[1], w.ret[2]) +
                     frame_line(w.frame[1], w.link[1], w.ret[1]);
  std::string walk = out.substr(head.size());
  ASSERT_EQ(walk.compare(0, want.size(), want), 0) << walk << "\nwant:" << want;
  ASSERT_EQ(walk.substr(walk.size() - P.size()), P);
  // Whatever lies beyond the host's frames ends soundly, within the stack.
  std::string rest = walk.substr(want.size(), walk.size() - want.size() - P.size());
  EXPECT_EQ(rest.find("Bad frame pointer"), std::string::npos) << rest;
  static const std::regex fp("\nFP: ([0-9A-F]{16})");
  for (std::sregex_iterator it(rest.begin(), rest.end(), fp), end; it != end; ++it) {
    std::uintptr_t f = std::stoull((*it)[1], nullptr, 16);
    EXPECT_TRUE(f >= w.lo && f + 2 * sizeof(std::uintptr_t) <= w.hi) << rest;
  }
}

}  // namespace
