// SPDX-License-Identifier: MIT
// stamp_test.cpp -- STAMP: records that begin with the local time, the
// recording thread's id, both or nothing, on the console, in the trace file
// and in the ring; the test driver's transcripts for each letter, and a host
// of 4 threads whose records carry each its own thread's id.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "text.h"

namespace {

// Microseconds since the epoch, now.
long long now_us() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

// The moment a time stamp "YYYY-MM-DD HH:MM:SS.uuuuuu" (local time) names,
// in microseconds since the epoch; -1 when it is no such text.
long long stamp_us(const std::string &text) {
  tm t = {};
  int usec = -1;
  char end = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &usec, &end) != 7 || text.size() != 26)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  time_t s = mktime(&t);
  return s == static_cast<time_t>(-1) ? -1 : s * 1000000LL + usec;
}

// The stamp of each letter, as a pattern: group 1 the time (or empty),
// group 2 the thread id (or empty).
std::string stamp_pattern(char letter) {
  const std::string time = "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}) ";
  const std::string thread = "\\[([0-9]+)\\] ";
  switch (letter) {
    case 'T': return time + "()";
    case 'I': return "()" + thread;
    case 'B': return time + thread;
    default: return "()()";
  }
}

struct stamp_seen {
  long long us;  // the time, or -1 when the stamp has none
  int tid;       // the thread id, or 0 when the stamp has none
};

// Takes the stamps off every record of text, that is off every line that
// begins with a stamp followed by one of the labels; each stamp into *seen.
std::string unstamp(const std::string &text, char letter, const std::string &labels,
                    std::vector<stamp_seen> *seen) {
  std::regex record("\n" + stamp_pattern(letter) + "(" + labels + ") ");
  std::string out;
  std::size_t last = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
    const std::smatch &m = *it;
    seen->push_back({m[1].length() ? stamp_us(m[1]) : -1, m[2].length() ? std::stoi(m[2]) : 0});
    out += text.substr(last, static_cast<std::size_t>(m.position(0)) - last);
    out += "\n" + m[3].str() + " ";
    last = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  return out + text.substr(last);
}

// Checks that every stamp carries what its letter says: a time within the
// run and never earlier than the record before it, a thread id.
void expect_stamps(const std::vector<stamp_seen> &seen, char letter, long long before,
                   long long after, const std::string &where) {
  long long previous = before;
  for (const stamp_seen &s : seen) {
    if (letter == 'T' || letter == 'B') {
      EXPECT_GE(s.us, previous) << where;
      EXPECT_LE(s.us, after) << where;
      previous = s.us;
    }
    if (letter == 'I' || letter == 'B') {
      EXPECT_GT(s.tid, 0) << where;
    }
  }
}

const std::string driver_labels = "1_init1|1_init2|1_init3|2_dist|u";

int count_of(const std::string &text, const std::regex &re) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                        std::sregex_iterator()));
}

TEST(Stamp, TranscriptForEachLetterIsTodaysWithEveryRecordStamped) {
  // The same session for each letter: the stamp asked, set, asked again, a
  // bad letter that changes nothing, then the records of level 4.
  auto script = [](const std::string &letter) {
    return "STAMP\nSTAMP " + letter + "\nSTAMP\nSTAMP X\nSTAMP\nLEVEL 4\nGO\n";
  };
  run_result plain = run_program(TESTDRV_PATH, script("O"), "", 60);
  ASSERT_EQ(plain.status, 0);
  const std::regex any_record("\n(" + driver_labels + ") ");
  int records = count_of(plain.out, any_record);
  ASSERT_GT(records, 40);
  for (const std::string letter : {"O", "T", "I", "B", "t", "i", "b"}) {
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    long long before = now_us();
    run_result r = run_program(TESTDRV_PATH, script(letter), "", 60);
    long long after = now_us();
    ASSERT_EQ(r.status, 0) << letter;
    std::vector<stamp_seen> seen;
    std::string bare = unstamp(r.out, upper, driver_labels, &seen);
    std::string want = plain.out;
    // The answers of STAMP after the letter was set.
    std::string was = "\nSTAMP: O" + P + P + "\nSTAMP: O" + P + "\nSYNTAX ERROR" + P + "\nSTAMP: O";
    std::string now = "\nSTAMP: O" + P + P + "\nSTAMP: " + std::string(1, upper) + P +
                      "\nSYNTAX ERROR" + P + "\nSTAMP: " + std::string(1, upper);
    ASSERT_EQ(want.find(was), P.size()) << want.substr(0, 200);
    want.replace(P.size(), was.size(), now);
    // The address of u, as this run has it.
    std::smatch addr;
    static const std::regex u_addr("&u = ([0-9A-F]{16})");
    ASSERT_TRUE(std::regex_search(r.out, addr, u_addr)) << letter;
    want = std::regex_replace(want, u_addr, "&u = " + addr[1].str());
    EXPECT_EQ(bare, want) << letter;
    EXPECT_EQ(static_cast<int>(seen.size()), records) << letter;  // with O, empty stamps
    expect_stamps(seen, upper, before, after, letter);
    // One process, one thread: one id throughout.
    for (const stamp_seen &s : seen) EXPECT_EQ(s.tid, seen[0].tid) << letter;
  }
}

TEST(Stamp, TheRingAndTheTraceFileHoldTheRecordsAsTheConsoleShowsThem) {
  scratch_dir dir;
  long long before = now_us();
  run_result r = run_program(TESTDRV_PATH,
                             "RING 4096\nSTAMP B\nLEVEL 4\nTRCMD A t.txt\nSTOP 1 u\nGO\nRING\nQUIT\n",
                             dir.path(), 60);
  long long after = now_us();
  ASSERT_EQ(r.status, 0);
  std::string head = P + P + P + P + P + "\nSTOPS AT:\n 1 u" + P;
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out.substr(0, 300);
  std::size_t stop = r.out.find("\nSTOPPED AT u" + P);
  ASSERT_NE(stop, std::string::npos);
  // The records up to the stop, the u that stopped among them.
  std::string records = r.out.substr(head.size(), stop - head.size());
  std::vector<stamp_seen> seen;
  std::string bare = unstamp(records, 'B', driver_labels, &seen);
  EXPECT_EQ(bare.rfind("\n1_init1 ", 0), 0u) << bare.substr(0, 80);
  ASSERT_GT(seen.size(), 40u);
  expect_stamps(seen, 'B', before, after, "console");
  EXPECT_EQ(count_of(records, std::regex("\n" + stamp_pattern('B'))), static_cast<int>(seen.size()));
  // RING lists the same records, stamps and all; the file holds them too.
  std::string listing = r.out.substr(stop + std::string("\nSTOPPED AT u" + P).size());
  ASSERT_GE(listing.size(), records.size());
  EXPECT_EQ(listing.substr(0, records.size() + P.size()), records + P);
  EXPECT_EQ(read_file(dir.file("t.txt")), records);
  // In trace mode R the ring alone keeps the records, unformatted until
  // listed: with their stamps all the same.
  run_result ring = run_program(TESTDRV_PATH,
                                "RING 4096\nSTAMP I\nLEVEL 4\nTRCMD R\nSTOP 1 u\nGO\nRING\nQUIT\n",
                                dir.path(), 60);
  ASSERT_EQ(ring.status, 0);
  std::string stopped = P + P + P + P + P + "\nSTOPS AT:\n 1 u" + P + "\nSTOPPED AT u" + P;
  ASSERT_EQ(ring.out.compare(0, stopped.size(), stopped), 0) << ring.out.substr(0, 300);
  std::string kept = ring.out.substr(stopped.size());
  std::vector<stamp_seen> ring_seen;
  std::string ring_bare = unstamp(kept, 'I', driver_labels, &ring_seen);
  EXPECT_EQ(ring_seen.size(), seen.size());
  expect_stamps(ring_seen, 'I', before, now_us(), "ring");
  // The same records as the console showed in the first run, but for the
  // stamps and u's address.
  const std::regex u_addr("&u = [0-9A-F]{16}");
  EXPECT_EQ(std::regex_replace(ring_bare, u_addr, "&u"),
            std::regex_replace(bare, u_addr, "&u") + P + "Distance from s to t: 18\n");
}

TEST(Stamp, EachThreadsRecordsCarryItsOwnThreadId) {
  constexpr int threads = 4, count = 5;
  setenv("THREADS_HOST_CASE", "records", 1);
  setenv("THREADS_HOST_N", std::to_string(threads).c_str(), 1);
  setenv("THREADS_HOST_COUNT", std::to_string(count).c_str(), 1);
  for (char letter : {'I', 'B'}) {
    scratch_dir dir;
    long long before = now_us();
    run_result r = run_program(THREADS_HOST_PATH, std::string("STAMP ") + letter + "\nTRCMD A t.txt\nGO\n",
                               dir.path(), 60);
    long long after = now_us();
    ASSERT_EQ(r.status, 0);
    std::map<int, int> tid_of;  // worker number -> its thread id, from its own line
    static const std::regex worker("\nworker w([0-9]{2}) ([0-9]+)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), worker), end; it != end; ++it)
      tid_of[std::stoi((*it)[1])] = std::stoi((*it)[2]);
    ASSERT_EQ(tid_of.size(), static_cast<std::size_t>(threads));
    for (const std::string &text : {r.out, read_file(dir.file("t.txt"))}) {
      std::regex record("\n" + stamp_pattern(letter) + "rec t([0-9]+) i([0-9]+)");
      std::vector<stamp_seen> seen;
      int n = 0;
      for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it, ++n) {
        const std::smatch &m = *it;
        EXPECT_EQ(std::stoi(m[2]), tid_of[std::stoi(m[3])]) << m[0];
        seen.push_back({m[1].length() ? stamp_us(m[1]) : -1, std::stoi(m[2])});
      }
      EXPECT_EQ(n, threads * count) << letter;
      // Times grow within each thread (the threads' records interleave).
      for (int t = 0; t < threads; t++) {
        std::vector<stamp_seen> own;
        for (const stamp_seen &s : seen)
          if (s.tid == tid_of[t]) own.push_back(s);
        EXPECT_EQ(own.size(), static_cast<std::size_t>(count));
        expect_stamps(own, letter, before, after, "thread");
      }
    }
  }
}

}  // namespace
