// SPDX-License-Identifier: MIT
// driver_test.cpp -- end-to-end transcripts of the test driver: the whole
// standard output of each run is compared with the text that the known
// course of the shortest-path computation gives under the commands typed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "text.h"

namespace {

const std::string result_line = "Distance from s to t: 18\n";

// ===== The known run =====

// One checkpoint reached by the driver: its label, its level, its message
// and the value that the driver's local u holds at that moment.
struct event {
  std::string label;
  int level;
  std::string message;
  int u;
};

std::string fmt(const char *format, int a, int b = 0, int c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// The weight of the edge from i to j in the driver's graph; 1000 for none.
int weight(int i, int j) {
  struct edge {
    int from, to, w;
  };
  static const edge edges[] = {{0, 1, 15}, {0, 4, 9}, {1, 2, 35}, {1, 3, 3},
                               {2, 1, 16}, {2, 3, 6}, {3, 4, 2},  {3, 5, 7},
                               {4, 1, 4},  {4, 3, 2}, {5, 2, 5}};
  for (const edge &e : edges)
    if (e.from == i && e.to == j) return e.w;
  return 1000;
}

// The 89 checkpoints of one run, in order; addr is the run's own "&u" text.
std::vector<event> known_run(const std::string &addr) {
  std::vector<event> run;
  for (int u = 0; u < 6; u++) {
    for (int v = 0; v < 6; v++)
      run.push_back({"1_init1", 2, fmt("w[%d][%d] = %d   ", u, v, weight(u, v)), u});
    run.push_back({"1_init2", 2, "\n", u});
  }
  run.push_back({"1_init3", 1, "&u = " + addr + "\n", 6});
  // Per pass: the node settled last and the new distances it gives.
  struct pass {
    int recent;
    std::vector<int> newlabels;
  };
  const pass passes[] = {{0, {15, 9}}, {4, {13, 11}}, {3, {18}}, {1, {48}}};
  int u = 6;  // after the initial traces; 10 after every minimum search
  for (const pass &p : passes) {
    for (int label : p.newlabels)
      run.push_back({"2_dist", 4, fmt("recent = %d   newlabel = %d \n", p.recent, label), u});
    for (u = 0; u < 10; u++) run.push_back({"u", 1, fmt("u=%d\n", u), u});
  }
  return run;
}

std::string record(const event &e) { return "\n" + e.label + " " + e.message; }

// The address in the run's own "&u = " record: 16 upper-case hex digits.
std::string address_in(const std::string &out) {
  std::string addr = between(out, "&u = ", "\n");
  EXPECT_EQ(addr.size(), 2 * sizeof(void *)) << out;
  EXPECT_EQ(addr.find_first_not_of("0123456789ABCDEF"), std::string::npos) << addr;
  return addr;
}

std::string script(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

TEST(Driver, GoAtOnceWritesOnlyThePromptAndTheResult) {
  run_result r = run_program(TESTDRV_PATH, "GO\n");
  EXPECT_EQ(r.out, "\nDBG>> Distance from s to t: 18\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Driver, KnownRunHas89Checkpoints) {
  std::vector<event> run = known_run("X");
  ASSERT_EQ(run.size(), 89u);
  int counts[5] = {};
  const char *labels[5] = {"1_init1", "1_init2", "1_init3", "2_dist", "u"};
  for (const event &e : run)
    for (int i = 0; i < 5; i++)
      if (e.label == labels[i]) counts[i]++;
  EXPECT_EQ(counts[0], 36);
  EXPECT_EQ(counts[1], 6);
  EXPECT_EQ(counts[2], 1);
  EXPECT_EQ(counts[3], 6);
  EXPECT_EQ(counts[4], 40);
}

// ===== Trace records =====
// The runs that LEVEL, TRACE, GRAN and TSKIP select records in are the
// files of tests/transcripts/driver.

// ===== Stops, QUIT and the end of input =====

const std::string zeros(2 * sizeof(void *), '0');

std::string no_watch() { return "\nNOW WATCHING: 1=" + zeros + " 2=" + zeros + " 3=" + zeros; }

TEST(Driver, StopAt2DistStopsSixTimes) {
  run_result r = run_program(TESTDRV_PATH, script({"STOP 1 2_dist", "GO", "GO", "GO", "GO", "GO",
                                                   "GO", "GO"}));
  std::string want = prompt + "\nSTOPS AT:\n 1 2_dist" + prompt;
  int stops = 0;
  for (const event &e : known_run(""))
    if (e.label == "2_dist") {
      want += "\nSTOPPED AT 2_dist" + prompt;
      stops++;
    }
  EXPECT_EQ(stops, 6);
  EXPECT_EQ(r.out, want + result_line);
  EXPECT_EQ(r.status, 0);
}

TEST(Driver, RecordPrecedesTheStopAndStatNamesTheStop) {
  // LEVEL 4, STOP 1 2_dist, GO; at the first stop STAT, then GO at each stop.
  run_result r = run_program(TESTDRV_PATH, script({"LEVEL 4", "STOP 1 2_dist", "GO", "STAT", "GO",
                                                   "GO", "GO", "GO", "GO", "GO"}));
  std::string want = prompt + prompt + "\nSTOPS AT:\n 1 2_dist" + prompt;
  bool first = true;
  for (const event &e : known_run(address_in(r.out))) {
    want += record(e);
    if (e.label != "2_dist") continue;
    want += "\nSTOPPED AT 2_dist" + prompt;
    if (first)
      want += "\nSTOPPED AT: 2_dist  skip count =0\nSTOPS AT:\n 1 2_dist\nTRACES AT:\n 1 *" +
              no_watch() +
              "\nMODES: watch = O, stack check = O, trace = C"
              "\nTRACE CONTROLS: gran = 1, skip = 0, level = 4" +
              prompt;
    first = false;
  }
  EXPECT_EQ(r.out, want + result_line);
  EXPECT_EQ(r.status, 0);
}

TEST(Driver, StopSkipPassesStopPointsAndQuitEndsTheSession) {
  // SSKIP 3 with the stop pattern u: u=0..2 pass, u=3 stops.  There SSKIP 10
  // lets ten more pass, so the 15th u checkpoint (u=4 of pass 2) stops, and
  // QUIT there lets the driver run silently to its end.
  run_result r = run_program(TESTDRV_PATH, script({"STOP 1 u", "SSKIP 3", "GO", "STAT",
                                                   "SSKIP 10", "GO", "STAT", "QUIT", "STAT"}));
  auto stat = [](int skip) {
    return "\nSTOPPED AT: u  skip count =" + std::to_string(skip) +
           "\nSTOPS AT:\n 1 u\nTRACES AT:\n 1 *" + no_watch() +
           "\nMODES: watch = O, stack check = O, trace = C"
           "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0";
  };
  std::string want = prompt + "\nSTOPS AT:\n 1 u" + prompt + prompt;
  int k = 0;
  for (const event &e : known_run("")) {
    if (e.label != "u") continue;
    k++;
    if (k == 4) want += "\nSTOPPED AT u" + prompt + stat(0) + prompt + prompt;
    if (k == 15) want += "\nSTOPPED AT u" + prompt + stat(0) + prompt;
  }
  EXPECT_EQ(r.out, want + result_line);
  EXPECT_EQ(r.status, 0);
}

TEST(Driver, QuitAtAStopEndsRecordsAndStops) {
  run_result r =
      run_program(TESTDRV_PATH, script({"LEVEL 4", "STOP 1 2_dist", "GO", "QUIT", "GO", "GO"}));
  std::string want = prompt + prompt + "\nSTOPS AT:\n 1 2_dist" + prompt;
  for (const event &e : known_run(address_in(r.out))) {
    want += record(e);
    if (e.label == "2_dist") break;
  }
  want += "\nSTOPPED AT 2_dist" + prompt;
  EXPECT_EQ(r.out, want + result_line);
  EXPECT_EQ(r.status, 0);
}

TEST(Driver, QuitAtTheFirstPromptSwitchesEverythingOff) {
  run_result r = run_program(TESTDRV_PATH, script({"LEVEL 4", "STOP 1 u", "WATMD A", "QUIT"}));
  EXPECT_EQ(r.out, prompt + prompt + "\nSTOPS AT:\n 1 u" + prompt + prompt + result_line);
  EXPECT_EQ(r.status, 0);
}

TEST(Driver, EndOfInputCountsAsGo) {
  {  // no input at all: the first prompt returns at once
    run_result r = run_program(TESTDRV_PATH, "");
    EXPECT_EQ(r.out, prompt + result_line);
    EXPECT_EQ(r.status, 0);
  }
  {  // a last line without its newline is still a line
    run_result r = run_program(TESTDRV_PATH, "LEVEL 1");
    std::string want = prompt + prompt;
    for (const event &e : known_run(address_in(r.out)))
      if (e.level <= 1) want += record(e);
    EXPECT_EQ(r.out, want + result_line);
    EXPECT_EQ(r.status, 0);
  }
  {  // input ends at the first stop: every later stop prompts and goes on
    run_result r = run_program(TESTDRV_PATH, "STOP 1 u\nGO\n");
    std::string want = prompt + "\nSTOPS AT:\n 1 u" + prompt;
    for (const event &e : known_run(""))
      if (e.label == "u") want += "\nSTOPPED AT u" + prompt;
    EXPECT_EQ(r.out, want + result_line);
    EXPECT_EQ(r.status, 0);
  }
}

// ===== Watches on the driver's own u =====

std::string watch_report(const std::string &addr, int old, int now) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " old = %x, new = %x", old, now);
  return "\nWATCH:  " + addr + buf;
}

// Starts the driver, stops at 1_init3 with LEVEL 1 and returns the address
// from its "&u = " record; `want` receives the transcript so far.
std::string stop_at_init3(session &s, std::string &want) {
  s.until_prompt();
  s.send("LEVEL 1");
  s.until_prompt();
  s.send("STOP 1 1_init3");
  s.until_prompt();
  s.send("GO");
  std::string out = s.until_prompt();
  std::string addr = address_in(out);
  want = prompt + prompt + "\nSTOPS AT:\n 1 1_init3" + prompt + "\n1_init3 &u = " + addr +
         "\n\nSTOPPED AT 1_init3" + prompt;
  return addr;
}

// The checkpoints after 1_init3.
std::vector<event> after_init3(const std::string &addr) {
  std::vector<event> run = known_run(addr);
  return std::vector<event>(run.begin() + 43, run.end());
}

TEST(Driver, WatchModeAStopsAtEveryChangeOfU) {
  session s(TESTDRV_PATH);
  std::string want;
  std::string addr = stop_at_init3(s, want);
  // WATCH reads u (6 after the initial traces) as the remembered value.
  s.send("WATCH 1 " + addr);
  s.send("WATMD A");
  s.send("STOP 1");
  s.send("GO");
  want += "\nNOW WATCHING: 1=" + addr + " 2=" + zeros + " 3=" + zeros + prompt + prompt +
          "\nSTOPS AT:" + prompt;
  int old = 6, stops = 0;
  for (const event &e : after_init3(addr)) {
    bool changed = e.u != old;
    if (changed) want += watch_report(addr, old, e.u);
    if (e.level <= 1) want += record(e);
    if (changed) {
      want += "\nSTOPPED AT " + e.label + prompt;
      stops++;
      s.send("GO");
    }
    old = e.u;
  }
  EXPECT_EQ(stops, 43);
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.transcript(), want + result_line);
}

// Watch mode S, and a watch without a mode: the files watch_mode_s.t and
// watch_without_mode.t of tests/transcripts/driver.

TEST(Driver, WatchModeTChecksAtSelectedTracePoints) {
  // Trace only u, every third one: each selected point finds u changed since
  // the last check, reports it, writes its record and stops.
  session s(TESTDRV_PATH);
  std::string want;
  std::string addr = stop_at_init3(s, want);
  for (std::string line : {"WATCH 1 " + addr, std::string("WATMD t"), std::string("TRACE 1 u"),
                           std::string("GRAN 3"), std::string("STOP 1"), std::string("GO")})
    s.send(line);
  want += "\nNOW WATCHING: 1=" + addr + " 2=" + zeros + " 3=" + zeros + prompt + prompt +
          "\nTRACES AT:\n 1 u" + prompt + prompt + "\nSTOPS AT:" + prompt;
  int old = 6, k = 0, stops = 0;
  for (const event &e : after_init3(addr)) {
    if (e.label != "u" || ++k % 3 != 0) continue;
    want += watch_report(addr, old, e.u) + record(e) + "\nSTOPPED AT u" + prompt;
    old = e.u;
    stops++;
    s.send("GO");
  }
  EXPECT_EQ(stops, 13);
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.transcript(), want + result_line);
}

}  // namespace
