// SPDX-License-Identifier: MIT
// stack_test.cpp -- the stack walker over real frame-pointer chains: STACK
// at a stop, stk_chk and lcl_dmp called by the host at various depths, and
// chains whose links the test has damaged.
#include <alloca.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "harness.h"
#include "inproc.h"
#include "monitor.h"
#include "dump.h"
#include "stack.h"
#include "text.h"

using namespace monitor;

constexpr std::uintptr_t word = sizeof(std::uintptr_t);

// ===== A chain of host calls =====
// walk_top calls dbg_init, so its frame bounds every walk; it then calls
// level 1, which calls level 2, and so on down to `depth`, where act() runs
// in that function's own frame (depth 0: in walk_top itself).  Each level
// notes its frame address and its return address.

enum action { act_stop, act_chk, act_lcl, act_lcl_then_stop };

// How the test damages the saved frame address of one level.
enum damage { keep, smaller, zero, own, above_top, unaligned };

constexpr int max_depth = 8;

struct walk {
  int depth = 0;
  action what = act_stop;
  int n = 0;          // lcl_dmp's argument
  int bad_level = 0;  // level whose link is damaged (0: none)
  damage how = keep;
  std::uintptr_t frame[max_depth + 1] = {};  // [0] walk_top, [i] level i
  std::uintptr_t ret[max_depth + 1] = {};    // return address of level i
  std::uintptr_t above[max_depth + 1] = {};  // the word just above level i's record
  bool big_top = false;                      // walk_top keeps 40000 bytes of its own on the stack
  std::uintptr_t top_link = 0;               // word 0 of walk_top's record
  std::uintptr_t bad = 0;                    // the damaged link
  std::uintptr_t *top_recorded = nullptr;
  std::uintptr_t *frame_ptr_after = nullptr;
  int result = -1;
  std::string expected;  // areas that lcl_dmp is to write, built at the leaf
};

static std::uintptr_t frame_here(void *f) { return reinterpret_cast<std::uintptr_t>(f); }

// The areas of frames 3 and beyond of a lcl_dmp(n) called at `depth`: the
// bytes from level i's record + 2 words up to level i - 1's record.
static std::string expected_areas(const walk &w) {
  std::string text;
  int count = 0;
  for (int i = w.depth - 2; i >= 1 && (w.n < 0 || count < w.n); i--, count++) {
    long len = static_cast<long>(w.frame[i - 1] - w.frame[i]) - 2 * static_cast<long>(word);
    if (len > 32767) len = 32767;
    text += dump_text(reinterpret_cast<const void *>(w.frame[i] + 2 * word), len);
  }
  return text;
}

__attribute__((always_inline)) static inline void act(walk *w) {
  switch (w->what) {
    case act_stop:
      dbg("here", 99, "not traced");
      break;
    case act_chk:
      w->result = stk_chk();
      w->frame_ptr_after = dbg_frame_ptr;
      break;
    case act_lcl:
    case act_lcl_then_stop:
      lcl_dmp(w->n);
      w->frame_ptr_after = dbg_frame_ptr;
      w->expected = expected_areas(*w);
      if (w->what == act_lcl_then_stop) dbg("here", 99, "not traced");
      break;
  }
}

static std::uintptr_t damaged_link(const walk &w, std::uintptr_t f) {
  switch (w.how) {
    case smaller:
      return f - 2 * word;
    case zero:
      return 0;
    case own:
      return f;
    case above_top:
      return w.frame[0] + 2 * word;
    case unaligned:
      return f + 3;
    case keep:
      break;
  }
  return peek_word(f);
}

TEST_FRAME static void level(walk *w, int i) {
  std::uintptr_t f = frame_here(__builtin_frame_address(0));
  w->frame[i] = f;
  w->ret[i] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  volatile std::uintptr_t *link = reinterpret_cast<volatile std::uintptr_t *>(f);
  std::uintptr_t saved = *link;
  if (i == w->bad_level) *link = w->bad = damaged_link(*w, f);
  w->above[i] = peek_word(f + 2 * word);
  if (i < w->depth)
    level(w, i + 1);
  else
    act(w);
  *link = saved;  // before this function returns through it
  asm volatile("" ::: "memory");
}

TEST_FRAME static void walk_top(void *p) {
  walk *w = static_cast<walk *>(p);
  w->frame[0] = frame_here(__builtin_frame_address(0));
  w->top_link = peek_word(w->frame[0]);
  if (w->big_top) {
    volatile unsigned char *pad = static_cast<volatile unsigned char *>(alloca(40000));
    for (int i = 0; i < 40000; i++) pad[i] = static_cast<unsigned char>(i);
  }
  dbg_init();
  w->top_recorded = dbg_top_stk;
  if (w->depth == 0)
    act(w);
  else
    level(w, 1);
  asm volatile("" ::: "memory");
}

static std::string run_walk(walk &w, const std::string &script) {
  std::string out = run_scripted(script, walk_top, &w);
  EXPECT_EQ(w.top_recorded, reinterpret_cast<std::uintptr_t *>(w.frame[0]))
      << "dbg_init records its caller's frame";
  return out;
}

static std::string hex(std::uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(v));
  return buf;
}

static std::string frame_line(std::uintptr_t fp, std::uintptr_t next, std::uintptr_t ret) {
  return "\nFP: " + addr(fp) + " Next FP: " + addr(next) + " Ret.addr.: " + addr(ret);
}

static std::string bad_link(std::uintptr_t at, std::uintptr_t link) {
  return "\nSTACK: Bad frame pointer at " + addr(at) + " = " + addr(link) + ", " + hex(link);
}

static const std::string stop_script = "STOP 1 here\nGO\nSTACK\nGO\n";
static const std::string stop_head =
    prompt + "\nSTOPS AT:\n 1 here" + prompt + "\nSTOPPED AT here" + prompt;

// ===== STACK =====

TEST(Stack, AtTheFirstPromptWritesNothing) {
  walk w;  // its checkpoint, after GO, is no stop
  EXPECT_EQ(run_walk(w, "STACK\nSTACK\nGO\n"), prompt + prompt + prompt);
}

TEST(Stack, AtAStopOneLinePerFrameBelowTheTopFunction) {
  for (int depth : {0, 1, 2, 3, 6}) {
    SCOPED_TRACE("checkpoint " + std::to_string(depth) + " calls below the top function");
    walk w;
    w.depth = depth;
    std::string out = run_walk(w, stop_script);
    std::string lines;
    for (int i = depth; i >= 1; i--) lines += frame_line(w.frame[i], w.frame[i - 1], w.ret[i]);
    EXPECT_EQ(out, stop_head + lines + prompt);
  }
}

TEST(Stack, TestDriverStopInDijkstraShowsItsOneFrame) {
  // The trace record of 1_init3 gives the address of dijkstra's local u.
  run_result r = run_program(TESTDRV_PATH,
                             "LEVEL 4\nTRACE 1 1_init3\nSTOP 1 2_dist\nSTACK\nGO\nSTACK\nQUIT\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n1_init3 &u = ([0-9A-F]{16})\n")));
  std::string u = m[1];
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("\nFP: ([0-9A-F]{16}) Next FP: ([0-9A-F]{16}) Ret.addr.: ([0-9A-F]{16})")));
  std::string fp = m[1], next = m[2], ret = m[3];
  EXPECT_EQ(r.out, prompt + prompt + "\nTRACES AT:\n 1 1_init3" + prompt +
                       "\nSTOPS AT:\n 1 2_dist" + prompt +  // STACK at the first prompt: nothing
                       prompt + "\n1_init3 &u = " + u + "\n\nSTOPPED AT 2_dist" + prompt +
                       "\nFP: " + fp + " Next FP: " + next + " Ret.addr.: " + ret + prompt +
                       "Distance from s to t: 18\n");
  // One line and no bad-link message: the walk reached the top frame, so its
  // Next FP is the frame of main.  The FP is dijkstra's: just above its local.
  unsigned long long uv = std::stoull(u, nullptr, 16), fv = std::stoull(fp, nullptr, 16),
                     nv = std::stoull(next, nullptr, 16);
  EXPECT_GT(fv, uv);
  EXPECT_LT(fv - uv, 4096u);
  EXPECT_GT(nv, fv);
  EXPECT_EQ(r.status, 0);
}

// A host built with only the options that the monitor target passes on,
// whose checkpoint is the last call of `step` and whose stk_chk is the last
// call of `check`: both functions still have frames in the walk.
TEST(Stack, HostFunctionsEndingInAMonitorCallKeepTheirFrames) {
  run_result r = run_program(TAIL_HOST_PATH, "STOP 1 step\nGO\nSTACK\nGO\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^main=([0-9A-F]{16})\n")));
  std::string main_fp = m[1];
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("step=([0-9A-F]{16})\nret=([0-9A-F]{16})\n")));
  std::string step_fp = m[1], ret = m[2];
  EXPECT_EQ(r.out, "main=" + main_fp + "\n" + prompt + "\nSTOPS AT:\n 1 step" + prompt +
                       "step=" + step_fp + "\nret=" + ret + "\n\nSTOPPED AT step" + prompt +
                       "\nFP: " + step_fp + " Next FP: " + main_fp + " Ret.addr.: " + ret + prompt +
                       "\ncheck 1\n");
  EXPECT_EQ(r.status, 0);
}

// ===== stk_chk =====

TEST(StackCheck, FromTheTopFunctionReportsItsFrame) {
  walk w;
  w.depth = 0;
  w.what = act_chk;
  std::string out = run_walk(w, "GO\n");
  EXPECT_EQ(out, prompt + bad_link(w.frame[0], w.top_link));
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.frame_ptr_after, reinterpret_cast<std::uintptr_t *>(w.frame[0]));
}

TEST(StackCheck, FromDeeperIsSilentOverASoundChain) {
  for (int depth : {1, 2, 3, 7}) {
    SCOPED_TRACE(depth);
    walk w;
    w.depth = depth;
    w.what = act_chk;
    EXPECT_EQ(run_walk(w, "GO\n"), prompt);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.frame_ptr_after, reinterpret_cast<std::uintptr_t *>(w.frame[0]));
  }
}

// ===== lcl_dmp =====

TEST(LocalDump, AreasOfFramesThreeAndBeyond) {
  struct lcl_case {
    int depth;
    int n;
  } cases[] = {
      {2, -1},                                   // frame 3 is the top frame: nothing
      {3, -1}, {3, 1},  {3, 5},                  // one area
      {6, 0},  {6, 1},  {6, 2}, {6, 4}, {6, 9},  // up to four areas, n limits
      {6, -1}, {6, -7},                          // a negative n sets no limit
  };
  for (const lcl_case &c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", n " + std::to_string(c.n));
    walk w;
    w.depth = c.depth;
    w.what = act_lcl;
    w.n = c.n;
    std::string out = run_walk(w, "GO\n");
    EXPECT_EQ(out, prompt + w.expected);
    int areas = c.depth - 2;
    if (c.n >= 0 && c.n < areas) areas = c.n;
    // The walk stops at the frame after the last one dumped.
    EXPECT_EQ(w.frame_ptr_after, reinterpret_cast<std::uintptr_t *>(w.frame[c.depth - 2 - areas]));
    if (areas > 0) {
      int last = c.depth - 2 - areas + 1;
      EXPECT_EQ(dbg_dump_ptr, reinterpret_cast<unsigned char *>(w.frame[last] + 2 * word));
      EXPECT_EQ(dbg_dumplen, static_cast<long>(w.frame[last - 1] - w.frame[last] - 2 * word));
    }
  }
}

TEST(LocalDump, TooNearTheTopFunctionReportsTheTopFrame) {
  for (int depth : {0, 1}) {
    SCOPED_TRACE(depth);
    walk w;
    w.depth = depth;
    w.what = act_lcl;
    w.n = -1;
    std::string out = run_walk(w, "GO\n");
    EXPECT_EQ(out, prompt + bad_link(w.frame[0], w.top_link));
  }
}

TEST(LocalDump, DumpWithoutNumbersRepeatsTheLastArea) {
  walk w;
  w.depth = 5;
  w.what = act_lcl_then_stop;
  w.n = 1;
  std::string out = run_walk(w, "STOP 1 here\nGO\nDUMP\nGO\n");
  EXPECT_EQ(out, prompt + "\nSTOPS AT:\n 1 here" + prompt + w.expected + "\nSTOPPED AT here" +
                     prompt + w.expected + prompt);
}

TEST(LocalDump, AreaLongerThan32767BytesIsCut) {
  walk w;
  w.big_top = true;
  w.depth = 3;
  w.what = act_lcl;
  w.n = -1;
  std::string out = run_walk(w, "GO\n");
  ASSERT_GT(w.frame[0] - w.frame[1], 40000u);
  EXPECT_EQ(out, prompt + w.expected);
  EXPECT_EQ(dbg_dumplen, 32767);
}

// ===== Damaged links =====

struct damage_case {
  const char *name;
  damage how;
};

static const damage_case damages[] = {
    {"a smaller frame address", smaller},
    {"zero", zero},
    {"its own frame address", own},
    {"an address above the top frame", above_top},
};

TEST(DamagedLink, StackListsTheFramesUpToTheDamagedOneThenReports) {
  for (const damage_case &d : damages) {
    for (int bad_level : {1, 2, 4}) {
      SCOPED_TRACE(std::string(d.name) + " at level " + std::to_string(bad_level));
      walk w;
      w.depth = 4;
      w.bad_level = bad_level;
      w.how = d.how;
      std::string out = run_walk(w, stop_script);
      std::string lines;
      for (int i = w.depth; i > bad_level; i--)
        lines += frame_line(w.frame[i], w.frame[i - 1], w.ret[i]);
      lines += frame_line(w.frame[bad_level], w.bad, w.ret[bad_level]);
      EXPECT_EQ(out, stop_head + lines + bad_link(w.frame[bad_level], w.bad) + prompt);
    }
  }
}

TEST(DamagedLink, StackCheckReportsItWhateverTheLevel) {
  for (const damage_case &d : damages) {
    for (int bad_level : {1, 3}) {
      SCOPED_TRACE(std::string(d.name) + " at level " + std::to_string(bad_level));
      walk w;
      w.depth = 3;
      w.what = act_chk;
      w.bad_level = bad_level;
      w.how = d.how;
      std::string out = run_walk(w, "GO\n");
      EXPECT_EQ(out, prompt + bad_link(w.frame[bad_level], w.bad));
      EXPECT_EQ(w.result, 0);
      EXPECT_EQ(w.frame_ptr_after, reinterpret_cast<std::uintptr_t *>(w.frame[bad_level]));
    }
  }
}

// A link into the middle of the caller's side of the record, off word
// alignment: the walk reads the words found there (parts of the record
// itself) and ends at the next bad link, without a fault.
TEST(DamagedLink, UnalignedLinkWithinBoundsIsFollowedSafely) {
  walk w;
  w.depth = 3;
  w.bad_level = 2;
  w.how = unaligned;
  std::string out = run_walk(w, stop_script);
  std::uintptr_t odd = w.frame[2] + 3;
  // Word 0 at odd holds the high bytes of the damaged link itself and the low
  // bytes of the return address: far above the top frame, or below odd.
  std::uintptr_t odd_link = (w.bad >> 24) | (w.ret[2] << 40);
  ASSERT_TRUE(odd_link > w.frame[0] || odd_link <= odd);
  EXPECT_EQ(out, stop_head + frame_line(w.frame[3], w.frame[2], w.ret[3]) +
                     frame_line(w.frame[2], odd, w.ret[2]) +
                     frame_line(odd, odd_link, (w.ret[2] >> 24) | (w.above[2] << 40)) +
                     bad_link(odd, odd_link) + prompt);
}
