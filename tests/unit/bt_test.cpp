// SPDX-License-Identifier: MIT
// bt_test.cpp -- BT end to end: the test driver stopped in dijkstra, hosts
// built at -O3 with an inlined function and without frame pointers, and a
// stop in a second thread.  The lines each frame must name are found in the
// hosts' own sources; the addresses are the run's own.
#include <gtest/gtest.h>

#include <regex>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "monitor.h"
#include "spawn_helpers.h"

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
  } cases[] = {{"BT", "BT"}, {"BTX", ""}, {"B", ""}, {"BT 1", "BT"}, {"BT *", "BT"}, {"BT\t2", "BT"}, {"RING", "RING"},
               {"RINGS", "RING"}, {"RIN", ""}, {"RING 5", "RING"}};
  for (const auto &c : cases) {
    const command *cmd = find_command(c.word);
    EXPECT_STREQ(cmd ? cmd->name : "", c.command) << c.word;
  }
  run_result r = run_program(TESTDRV_PATH, "bt\nBTX\nBT 1\nGO\n");
  EXPECT_NE(r.out.find(P + "\n#0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(P + "\nSYNTAX ERROR" + P), std::string::npos) << r.out;
  // BT n names a thread: thread 1 is never at a checkpoint.
  EXPECT_NE(r.out.find(P + "\nNo thread 1 at a checkpoint" + P), std::string::npos) << r.out;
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

// Without libdw, the names of exported functions come from the dynamic
// symbol tables in memory, as dladdr would give them (but without the
// loader's lock); in a second thread the C library's thread start is left
// out as well.
TEST(Bt, WithoutLibdwExportedFunctionsAreNamedFromTheDynamicSymbolTable) {
  for (bool thread : {false, true}) {
    if (thread) setenv("BT_EXPORT_THREAD", "1", 1);
    run_result r = run_program(BT_EXPORT_HOST_PATH, "STOP 1 bt_stop\nGO\nBT\nGO\n");
    unsetenv("BT_EXPORT_THREAD");
    std::vector<bt_frame> frames = frames_of(between(r.out, "\nSTOPPED AT bt_stop" + P, P));
    ASSERT_EQ(frames.size(), 3u) << thread << r.out;
    EXPECT_EQ(frames[0].rest, " in bt_export_inner") << r.out;
    EXPECT_EQ(frames[1].rest, " in bt_export_outer") << r.out;
    EXPECT_EQ(frames[2].rest, thread ? " in bt_export_worker" : " in main") << r.out;
    EXPECT_EQ(r.status, 0);
  }
}

// ===== Link-time optimization =====

// A checkpoint in a function that -O3 -flto splits and specializes
// (call.constprop.0.isra.0.cold): frame 0 is the host's function at the
// checkpoint's line, not the monitor's header, and the copy's symbol is
// named by its function where there is no debugging information.
TEST(Bt, UnderLinkTimeOptimizationFrameZeroIsTheHostsFunction) {
#ifndef MONITOR_HAS_LTO
  GTEST_SKIP() << "the compiler cannot optimize at link time here";
#endif
#ifndef MONITOR_HAS_LIBDW
  GTEST_SKIP() << "names of static functions need libdw";
#endif
  const std::string src = LTO_HOST_SOURCE;
  const struct {
    const char *name;
    const char *program;
    std::string want[2];
  } cases[] = {
      {"with debugging information",
       LTO_HOST_PATH,
       {at_line("call", src, line_of(src, "dbg(\"lto_stop\"")),
        at_line("main", src, line_of(src, "call(&r, round);"))}},
      {"symbol table only", LTO_HOST_NODEBUG_PATH, {" in call", " in main"}},
  };
  for (const auto &c : cases) {
    run_result r = run_program(c.program, "STOP 1 lto_stop\nGO\nBT\nQUIT\n");
    std::vector<bt_frame> frames = frames_of(between(r.out, "\nSTOPPED AT lto_stop" + P, P));
    ASSERT_EQ(frames.size(), 2u) << c.name << r.out;
    EXPECT_EQ(frames[0].rest, c.want[0]) << c.name;
    EXPECT_EQ(frames[1].rest, c.want[1]) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

// ===== Deep stacks =====

const std::string more_frames = "\n(more frames not shown)";

// The innermost 256 frames, then a line that says more are not shown; a
// walk cut there ends in the host's own frames, which are never taken for
// the C library's thread start.  deep_host has `depth` frames: recurse,
// out to main (or to the thread's start function, worker).
TEST(Bt, DeepStacksShowTheInnermost256Frames) {
  const struct {
    int depth;
    bool thread;
  } cases[] = {{10, false}, {255, false}, {256, false}, {257, false}, {400, false},
               {10, true},  {255, true},  {256, true},  {257, true},  {400, true}};
  const std::string src = DEEP_HOST_SOURCE;
  for (const auto &c : cases) {
    std::string name = std::to_string(c.depth) + (c.thread ? " frames in a thread" : " frames");
    setenv("DEPTH", std::to_string(c.depth).c_str(), 1);
    if (c.thread) setenv("DEEP_THREAD", "1", 1);
    run_result r = run_program(DEEP_HOST_PATH, "STOP 1 deep\nGO\nBT\nGO\n");
    unsetenv("DEPTH");
    unsetenv("DEEP_THREAD");
    EXPECT_EQ(r.status, 0) << name;
    std::string bt = between(r.out, "\nSTOPPED AT deep" + P, P);
    bool more = c.depth > 256;
    if (more) {
      ASSERT_GE(bt.size(), more_frames.size()) << name;
      EXPECT_EQ(bt.substr(bt.size() - more_frames.size()), more_frames) << name;
      bt.resize(bt.size() - more_frames.size());
    }
    std::vector<bt_frame> frames = frames_of(bt);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(more ? 256 : c.depth)) << name << bt;
    for (std::size_t i = 0; i < frames.size(); i++) {
      ASSERT_EQ(frames[i].number, static_cast<int>(i)) << name;
#ifdef MONITOR_HAS_LIBDW
      std::string want =
          i == 0 ? at_line("recurse", src, line_of(src, "dbg(\"deep\""))
          : !more && i + 1 == frames.size()
              ? at_line(c.thread ? "worker" : "main", src, line_of(src, c.thread ? "/* worker */" : "/* main */"))
              : at_line("recurse", src, line_of(src, "int r = recurse(frames - 1);"));
      ASSERT_EQ(frames[i].rest, want) << name << ", frame " << i;
#endif
    }
  }
}

// ===== A thread held inside dlopen =====

// A thread that waits at a checkpoint in a shared object's constructor holds
// the dynamic loader's lock while the other thread is at its prompt: BT,
// SITES, THREADS and STACK answer all the same, and the program ends
// normally once the prompt resumes it.
TEST(Bt, CommandsAnswerWhileAThreadWaitsInsideDlopen) {
  session s(CTOR_HOST_PATH);
  s.until_prompt();
  s.send("STOP 1 main_stop");
  s.until_prompt();
  s.send("GO");
  ASSERT_NE(s.until_prompt().find("\nSTOPPED AT main_stop" + P), std::string::npos) << s.transcript();
  // Until the loading thread waits at its checkpoint in the constructor.
  bool held = false;
  for (int i = 0; i < 500 && !held; i++) {
    s.send("THREADS");
    held = s.until_prompt().find(" in_ctor" + P) != std::string::npos;
    if (!held) usleep(10000);
  }
  ASSERT_TRUE(held) << s.transcript();
  const struct {
    const char *command;
    std::string shows;  // in its answer
  } cases[] = {
#ifdef MONITOR_HAS_LIBDW
      {"BT", at_line("main_stop", CTOR_HOST_SOURCE, line_of(CTOR_HOST_SOURCE, "dbg(\"main_stop\""))},
#else
      {"BT", "\n#0 "},
#endif
      {"SITES", "\nSITES:"},
      {"THREADS", " in_ctor" + P},
      {"STACK", "\nFP: "},
      // The waiting thread unwinds its own stack, inside dlopen.
#ifdef MONITOR_HAS_LIBDW
      {"BT *", " in_ctor\n#0 "},
      {"BT *", " in wait_in_constructor at "},
#else
      {"BT *", " in_ctor\n#0 "},
#endif
  };
  for (const auto &c : cases) {
    s.send(c.command);
    std::string answer = s.until_prompt(1);
    EXPECT_NE(answer.find(c.shows), std::string::npos) << c.command << ":" << answer;
  }
  s.send("GO");
  EXPECT_EQ(s.finish(), 0) << s.transcript();
  EXPECT_NE(s.transcript().find("\nhost: plugin loaded\n"), std::string::npos) << s.transcript();
}

// ===== Descriptors =====

// The words of a list line "name: 1 2" of fd_host.
std::string list_of(const std::string &out, const std::string &name) {
  return between(out, "\n" + name + ":", "\n");
}

// With standard input closed before dbg_init, a BT (whose lookups keep files
// open) leaves no descriptor at 0 and none that an exec would pass on: the
// host's own descriptors are those it had before, and so are its child's.
TEST(Bt, LookupsKeepNoDescriptorAtZeroNorOneThatExecPassesOn) {
  scratch_dir dir;
  setenv("DBG_COMMANDS", "BT;GO", 1);
  int status = spawn::run(FD_HOST_PATH, "", dir.path(), dir.file("out"), dir.file("err"),
                          [] { return close(0) == 0; });
  unsetenv("DBG_COMMANDS");
  std::string out = read_file(dir.file("out"));
  EXPECT_EQ(status, 0) << out << read_file(dir.file("err"));
  EXPECT_NE(out.find(P + "BT\n#0 "), std::string::npos) << out;
#ifdef MONITOR_HAS_LIBDW
  EXPECT_NE(out.find(" in main at "), std::string::npos) << "the program's file was read" << out;
#endif
  std::string before = list_of(out, "before");
  EXPECT_EQ(before.find(" 0"), std::string::npos) << out;
  EXPECT_NE(before, "") << out;
  EXPECT_EQ(list_of(out, "after"), before) << out;
  EXPECT_NE(out.find("\nfd 0: closed\n"), std::string::npos) << out;
  EXPECT_EQ(list_of(out, "child"), before) << out;
}

// ===== Every held thread =====

// A THREADS answer taken apart: the thread ids by thread name, in order.
struct thread_row {
  std::string tid, name, label;
};

std::vector<thread_row> rows_of(const std::string &answer) {
  std::vector<thread_row> rows;
  std::istringstream in(answer);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || (line.compare(0, 2, "* ") != 0 && line.compare(0, 2, "  ") != 0)) continue;
    std::istringstream words(line.substr(2));
    thread_row r;
    if (words >> r.tid >> r.name >> r.label) rows.push_back(r);
  }
  return rows;
}

// Eight workers held while main stops: BT * shows main's frames first, then
// each worker's own function and line out to its start function, each after
// "THREAD id label"; BT n shows one of them, the same; a thread that is not
// held is said to be so.
TEST(Bt, EveryHeldThreadShowsItsOwnFunctionAndLine) {
  const std::string src = BT_THREADS_HOST_SOURCE;
  session s(BT_THREADS_HOST_PATH);
  s.until_prompt();
  s.send("STOP 1 main_stop");
  s.until_prompt();
  s.send("GO");
  ASSERT_NE(s.until_prompt().find("\nSTOPPED AT main_stop" + P), std::string::npos) << s.transcript();
  std::vector<thread_row> rows;
  for (int i = 0; i < 500 && rows.size() < 9; i++) {
    s.send("THREADS");
    rows = rows_of(s.until_prompt());
    if (rows.size() < 9) usleep(10000);
  }
  ASSERT_EQ(rows.size(), 9u) << s.transcript();
  s.send("BT *");
  std::string all = s.until_prompt();
  ASSERT_GE(all.size(), P.size());
  all.resize(all.size() - P.size());
  // The blocks "\nTHREAD id label" + frames, in the order of THREADS.
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.size(); i++) {
    std::string head = "\nTHREAD " + rows[i].tid + " " + rows[i].label;
    ASSERT_EQ(all.compare(at, head.size(), head), 0) << i << ":" << all;
    std::size_t end = all.find("\nTHREAD ", at + head.size());
    if (end == std::string::npos) end = all.size();
    std::string block = all.substr(at + head.size(), end - at - head.size());
    at = end;
    std::vector<bt_frame> frames = frames_of(block);
    ASSERT_EQ(frames.size(), 2u) << rows[i].name << block;
    if (i == 0) {
      EXPECT_EQ(rows[i].label, "main_stop");
#ifdef MONITOR_HAS_LIBDW
      EXPECT_EQ(frames[0].rest, at_line("main_stop", src, line_of(src, "dbg(\"main_stop\""))) << block;
      EXPECT_EQ(frames[1].rest, at_line("main", src, line_of(src, "  main_stop();"))) << block;
#endif
      continue;
    }
    ASSERT_EQ(rows[i].name.compare(0, 5, "work-"), 0) << rows[i].name;
    std::string k = rows[i].name.substr(5);
#ifdef MONITOR_HAS_LIBDW
    EXPECT_EQ(frames[0].rest, at_line("work_" + k, src, line_of(src, "WORK(" + k + ")"))) << block;
    EXPECT_EQ(frames[1].rest, at_line("worker", src, line_of(src, "works[k % 8]();"))) << block;
#endif
    // BT n: the same frames, alone.
    s.send("BT " + rows[i].tid);
    EXPECT_EQ(s.until_prompt(), block + P) << rows[i].name;
  }
  // After the held ones, only threads at no checkpoint (none of the host's
  // here; a sanitizer's own thread, where the host runs under one).
  EXPECT_TRUE(std::regex_match(all.substr(at),
                               std::regex("(\nTHREAD [0-9]+ [^\n]* \\(running\\)(\n[#(][^\n]*)*)*")))
      << all;
  const struct {
    std::string line, answer;
  } cases[] = {
      {"BT " + rows[0].tid, between(all, "\nTHREAD " + rows[0].tid + " main_stop", "\nTHREAD ")},
      {"BT 1", "\nNo thread 1 at a checkpoint"},
      {"BT x", "\nSYNTAX ERROR"},
      {"BT 12 13", "\nSYNTAX ERROR"},
      {"BT -5", "\nSYNTAX ERROR"},
  };
  for (const auto &c : cases) {
    s.send(c.line);
    EXPECT_EQ(s.until_prompt(), c.answer + P) << c.line;
  }
  s.send("GO");
  EXPECT_EQ(s.finish(), 0) << s.transcript();
  EXPECT_NE(s.transcript().find("\nhost: done\n"), std::string::npos) << s.transcript();
}

// 300 workers held while main stops: BT * shows every thread that THREADS
// lists, in its order, each with its own frames out to its start function.
TEST(Bt, EveryHeldThreadBeyond256) {
  const int workers = 300;
  setenv("BT_THREADS", std::to_string(workers).c_str(), 1);
  session s(BT_THREADS_HOST_PATH);
  unsetenv("BT_THREADS");
  s.until_prompt();
  s.send("STOP 1 main_stop");
  s.until_prompt();
  s.send("GO");
  ASSERT_NE(s.until_prompt(30).find("\nSTOPPED AT main_stop" + P), std::string::npos) << s.transcript();
  std::vector<thread_row> rows;
  for (int i = 0; i < 3000 && rows.size() < workers + 1u; i++) {
    s.send("THREADS");
    std::string answer = s.until_prompt();
    ASSERT_NE(answer.find("\nTHREADS:"), std::string::npos) << s.transcript().substr(0, 2000);
    rows = rows_of(answer);
    if (rows.size() < workers + 1u) usleep(10000);
  }
  ASSERT_EQ(rows.size(), workers + 1u);
  s.send("BT *");
  std::string all = s.until_prompt(60);
  ASSERT_GE(all.size(), P.size());
  all.resize(all.size() - P.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.size(); i++) {
    std::string head = "\nTHREAD " + rows[i].tid + " " + rows[i].label;
    ASSERT_EQ(all.compare(at, head.size(), head), 0) << i << ": " << all.substr(at, 200);
    std::size_t end = all.find("\nTHREAD ", at + head.size());
    if (end == std::string::npos) end = all.size();
    std::vector<bt_frame> frames = frames_of(all.substr(at + head.size(), end - at - head.size()));
    EXPECT_EQ(frames.size(), 2u) << rows[i].name;
    at = end;
  }
  // After the held ones, only threads at no checkpoint (a sanitizer's own).
  EXPECT_TRUE(std::regex_match(all.substr(at),
                               std::regex("(\nTHREAD [0-9]+ [^\n]* \\(running\\)(\n[#(][^\n]*)*)*")))
      << "no block after the last thread but of threads at no checkpoint: " << all.substr(at);
  s.send("GO");
  EXPECT_EQ(s.finish(60), 0) << s.transcript().substr(0, 2000);
}

}  // namespace
