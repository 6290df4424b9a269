// bt_test.cpp -- BT end to end: the test driver stopped in dijkstra, hosts
// built at -O3 with an inlined function and without frame pointers, and a
// stop in a second thread.  The lines each frame must name are found in the
// hosts' own sources; the addresses are the run's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "monitor.h"

#include "commands.h"
#include "text.h"

using namespace monitor;

namespace {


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

// One frame line of BT, taken apart.
struct bt_frame {
  int number;
  std::string addr;  // 16 upper-case hex digits
  std::string rest;  // what follows the address: "" or " in <name>[ at <file>:<line>]"
};

// "#<n> <16 hex digits><rest>"; false for anything else.
bool parse_frame(const std::string &line, bt_frame *f) {
  std::size_t digits = line.find_first_not_of("0123456789", 1);
  if (line.empty() || line[0] != '#' || digits == 1 || digits == std::string::npos ||
      line[digits] != ' ')
    return false;
  const std::size_t width = 2 * sizeof(void *);
  std::string addr = line.substr(digits + 1, width);
  if (addr.size() != width || addr.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return false;
  f->number = std::stoi(line.substr(1, digits - 1));
  f->addr = addr;
  f->rest = line.substr(digits + 1 + width);
  return true;
}

// The frame lines of a BT answer (the text between two prompts); a line
// that has not the frame form fails the test.
std::vector<bt_frame> frames_of(const std::string &text) {
  std::vector<bt_frame> frames;
  EXPECT_TRUE(text.empty() || text[0] == '\n') << text;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    bt_frame f;
    if (!parse_frame(line, &f)) {
      ADD_FAILURE() << "not a frame line: \"" << line << "\" in" << text;
      break;
    }
    frames.push_back(f);
    at = end == std::string::npos ? text.size() : end;
  }
  return frames;
}

std::string at_line(const std::string &name, const std::string &file, int line) {
  return " in " + name + " at " + file + ":" + std::to_string(line);
}

// ===== The test driver =====

// Stopped at 1_init3 in dijkstra: frame 0 is dijkstra at that checkpoint,
// frame 1 main at its call of dijkstra, and nothing further out; frame 1's
// address is the return address that STACK shows for dijkstra's frame.
TEST(Bt, DriverStoppedInDijkstraNamesDijkstraAndMain) {
  run_result r = run_program(TESTDRV_PATH, "STOP 1 1_init3\nGO\nBT\nSTACK\nGO\n");
  std::string bt = between(r.out, "\nSTOPPED AT 1_init3" + P, P);
  std::vector<bt_frame> frames = frames_of(bt);
  ASSERT_EQ(frames.size(), 2u) << r.out;
  std::string stack = between(r.out, bt + P, P);
  std::size_t ret = stack.find("Ret.addr.: ");
  ASSERT_NE(ret, std::string::npos) << r.out;
  EXPECT_EQ(stack.substr(ret + 11, 16), frames[1].addr) << r.out;
  EXPECT_EQ(frames[0].number, 0);
  EXPECT_EQ(frames[1].number, 1);
#ifdef MONITOR_HAS_LIBDW
  const std::string src = TESTDRV_SOURCE;
  EXPECT_EQ(frames[0].rest, at_line("dijkstra", src, line_of(src, "dbg(\"1_init3\""))) << bt;
  EXPECT_EQ(frames[1].rest, at_line("main", src, line_of(src, "= dijkstra(s, t"))) << bt;
#else
  // dladdr names only exported functions: neither of these.
  EXPECT_EQ(frames[0].rest, "") << bt;
  EXPECT_EQ(frames[1].rest, "") << bt;
#endif
  EXPECT_EQ(r.status, 0);
}

// At dbg_init's prompt the one frame is dbg_init's caller.
TEST(Bt, AtTheFirstPromptTheFrameIsDbgInitsCaller) {
  run_result r = run_program(TESTDRV_PATH, "BT\nGO\n");
  std::vector<bt_frame> frames = frames_of(between(r.out, P, P));
  ASSERT_EQ(frames.size(), 1u) << r.out;
#ifdef MONITOR_HAS_LIBDW
  const std::string src = TESTDRV_SOURCE;
  EXPECT_EQ(frames[0].rest, at_line("main", src, line_of(src, "dbg_init();")));
#endif
}

// BT is the whole word, like GO; case does not matter.
TEST(Bt, KeywordIsTheWholeWord) {
  const struct {
    const char *word;
    const char *command;
  } cases[] = {{"BT", "BT"}, {"BTX", ""}, {"B", ""}, {"BT 1", ""}, {"RING", "RING"},
               {"RINGS", "RING"}, {"RIN", ""}, {"RING 5", "RING"}};
  for (const auto &c : cases) {
    const command *cmd = find_command(c.word);
    EXPECT_STREQ(cmd ? cmd->name : "", c.command) << c.word;
  }
  run_result r = run_program(TESTDRV_PATH, "bt\nBT 1\nGO\n");
  EXPECT_NE(r.out.find(P + "\n#0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(P + "\nSYNTAX ERROR" + P), std::string::npos) << r.out;
}

// ===== Optimized hosts =====

struct host_case {
  const char *name;
  const char *program;
  bool thread;  // the stop is in a second thread
};

// relax is inlined into inner; inner is called by outer, outer by main (or
// by the thread's start function, worker).  Frames 0 and 1 share inner's
// code address.
TEST(Bt, OptimizedHostsAndThreads) {
#ifndef MONITOR_HAS_LIBDW
  GTEST_SKIP() << "names and lines need libdw";
#endif
  const host_case cases[] = {
      {"-O3, relax inlined", BT_HOST_O3_PATH, false},
      {"-O3, in a second thread", BT_HOST_O3_PATH, true},
      {"no frame pointers", BT_HOST_NOFP_PATH, false},
      {"no frame pointers, in a second thread", BT_HOST_NOFP_PATH, true},
  };
  const std::string src = BT_HOST_SOURCE;
  for (const host_case &c : cases) {
    if (c.thread) setenv("BT_HOST_THREAD", "1", 1);
    else unsetenv("BT_HOST_THREAD");
    run_result r = run_program(c.program, "STOP 1 bt_stop\nGO\nBT\nGO\n");
    unsetenv("BT_HOST_THREAD");
    std::vector<bt_frame> frames = frames_of(between(r.out, "\nSTOPPED AT bt_stop" + P, P));
    ASSERT_EQ(frames.size(), 4u) << c.name << r.out;
    const std::string want[4] = {
        " in relax (inlined) at " + src + ":" + std::to_string(line_of(src, "dbg(\"bt_stop\"")),
        at_line("inner", src, line_of(src, "  relax(i);")),
        at_line("outer", src, line_of(src, "  inner(i + 1);")),
        c.thread ? at_line("worker", src, line_of(src, "  outer(10);"))
                 : at_line("main", src, line_of(src, "    outer(1);")),
    };
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(frames[i].number, i) << c.name;
      EXPECT_EQ(frames[i].rest, want[i]) << c.name << r.out;
    }
    EXPECT_EQ(frames[0].addr, frames[1].addr) << c.name;
    EXPECT_NE(frames[1].addr, frames[2].addr) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// At -O3 with the function that holds the checkpoint inlined into main:
// STACK has no frame to show, BT shows both.
TEST(Bt, FunctionInlinedIntoMain) {
  setenv("BT_HOST_FLAT", "1", 1);
  run_result r = run_program(BT_HOST_O3_PATH, "STOP 1 bt_stop\nGO\nSTACK\nBT\nGO\n");
  unsetenv("BT_HOST_FLAT");
  std::string stack = between(r.out, "\nSTOPPED AT bt_stop" + P, P);
  EXPECT_EQ(stack, "") << r.out;
  std::vector<bt_frame> frames = frames_of(between(r.out, "\nSTOPPED AT bt_stop" + P + P, P));
#ifdef MONITOR_HAS_LIBDW
  const std::string src = BT_HOST_SOURCE;
  ASSERT_EQ(frames.size(), 2u) << r.out;
  EXPECT_EQ(frames[0].rest,
            " in relax (inlined) at " + src + ":" + std::to_string(line_of(src, "dbg(\"bt_stop\"")));
  EXPECT_EQ(frames[1].rest, at_line("main", src, line_of(src, "relax(100);")));
  EXPECT_EQ(frames[0].addr, frames[1].addr);
#else
  EXPECT_EQ(frames.size(), 1u) << r.out;
#endif
}

// Without frame pointers, and without libdw too: the three frames of inner,
// outer and main (the inlined relax has no line of its own without
// debugging information), at the same addresses.
TEST(Bt, UnwindsWithoutFramePointers) {
  run_result r = run_program(BT_HOST_NOFP_PATH, "STOP 1 bt_stop\nGO\nBT\nGO\n");
  std::vector<bt_frame> frames = frames_of(between(r.out, "\nSTOPPED AT bt_stop" + P, P));
#ifdef MONITOR_HAS_LIBDW
  ASSERT_EQ(frames.size(), 4u) << r.out;
  frames.erase(frames.begin());
#else
  ASSERT_EQ(frames.size(), 3u) << r.out;
  for (const bt_frame &f : frames) EXPECT_EQ(f.rest, "") << r.out;
#endif
  EXPECT_NE(frames[0].addr, frames[1].addr);
  EXPECT_NE(frames[1].addr, frames[2].addr);
}

}  // namespace
