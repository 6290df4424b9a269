// SPDX-License-Identifier: MIT
// unwinder_test.cpp -- the unwinder's entry point as a caller other than BT
// uses it: from a register set, with a reader of its own over a copy of
// the stack (as for a thread that keeps running), and with readers that
// cannot read the stack, or anything at all.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "modules.h"
#include "saferead.h"
#include "unwinder.h"

using namespace monitor;

namespace {

struct walk {
  std::vector<unwind_frame> frames;
  unwind_end end;
};

bool keep(void *ctx, const unwind_frame &f) {
  static_cast<std::vector<unwind_frame> *>(ctx)->push_back(f);
  return true;
}

// A copy of the stack from the stack pointer up, and the process's memory
// elsewhere; or (modules_only) nothing of the stack outside the copy.
struct stack_copy {
  std::uintptr_t base;
  std::vector<unsigned char> bytes;
  bool others_unreadable;  // outside the copy only the modules' memory can be read
  const object_table *objects;
};

std::size_t read_copy(void *ctx, void *dst, std::uintptr_t src, std::size_t n) {
  const stack_copy &c = *static_cast<const stack_copy *>(ctx);
  if (src >= c.base && src - c.base < c.bytes.size()) {
    std::size_t have = c.bytes.size() - (src - c.base);
    std::size_t take = n < have ? n : have;
    std::memcpy(dst, c.bytes.data() + (src - c.base), take);
    return take;
  }
  if (c.others_unreadable && object_at(*c.objects, src) < 0) return 0;
  return safe_read(dst, reinterpret_cast<const void *>(src), n);
}

std::size_t read_nothing(void *, void *, std::uintptr_t, std::size_t) { return 0; }

__attribute__((noinline)) walk walk_from(const object_table &objects, const unwind_regs &regs,
                                         unwind_read_fn read, void *ctx) {
  walk w;
  w.end = unwind_stack(objects, regs, read, ctx, keep, &w.frames);
  return w;
}

TEST(Unwinder, ACopyOfTheStackGivesTheFramesOfTheStackItself) {
  if (!unwind_supported) GTEST_SKIP() << "no call-frame unwinder for this machine";
  std::unique_ptr<object_table> objects(new object_table);
  ASSERT_TRUE(objects_read(objects.get()));
  unwind_regs regs;
  unwind_regs_here(&regs);
  walk direct = walk_from(*objects, regs, unwind_read_self, nullptr);
  ASSERT_GE(direct.frames.size(), 3u) << "this test, gtest's caller, main";
  EXPECT_EQ(direct.end, unwind_end::outermost);
  EXPECT_EQ(direct.frames[0].pc, regs.r[unwind_pc]);
  EXPECT_TRUE(direct.frames[0].exact);

  // 64 KiB of the stack, or up to its end, copied as another thread's would be.
  stack_copy copy;
  copy.base = regs.r[unwind_sp];
  copy.bytes.resize(64 * 1024);
  copy.bytes.resize(safe_read(copy.bytes.data(), reinterpret_cast<const void *>(copy.base), copy.bytes.size()));
  copy.others_unreadable = true;
  copy.objects = objects.get();
  walk copied = walk_from(*objects, regs, read_copy, &copy);
  // The frames whose stack lies in the copy are the same.
  std::size_t same = 0;
  while (same < direct.frames.size() && direct.frames[same].sp < copy.base + copy.bytes.size()) same++;
  ASSERT_GE(same, 3u);
  ASSERT_GE(copied.frames.size(), same);
  for (std::size_t i = 0; i < same; i++) {
    EXPECT_EQ(copied.frames[i].pc, direct.frames[i].pc) << i;
    EXPECT_EQ(copied.frames[i].sp, direct.frames[i].sp) << i;
  }
  if (same < direct.frames.size()) {
    EXPECT_EQ(copied.end, unwind_end::broken);
  }

  // A copy too short for the first return address: one frame, then broken.
  copy.bytes.resize(8);
  walk short_copy = walk_from(*objects, regs, read_copy, &copy);
  EXPECT_EQ(short_copy.end, unwind_end::broken);
  EXPECT_GE(short_copy.frames.size(), 1u);
  EXPECT_LT(short_copy.frames.size(), direct.frames.size());

  // Nothing readable at all: the first frame, then broken.
  walk blind = walk_from(*objects, regs, read_nothing, nullptr);
  EXPECT_EQ(blind.end, unwind_end::broken);
  ASSERT_EQ(blind.frames.size(), 1u);
  EXPECT_EQ(blind.frames[0].pc, regs.r[unwind_pc]);
}

// Register sets that lead nowhere: a code address in no module, a stack
// pointer at an unmapped page, and a caller that stops the walk.
TEST(Unwinder, BadRegisterSetsEndTheWalkWithoutAFault) {
  if (!unwind_supported) GTEST_SKIP() << "no call-frame unwinder for this machine";
  std::unique_ptr<object_table> objects(new object_table);
  ASSERT_TRUE(objects_read(objects.get()));
  unwind_regs here;
  unwind_regs_here(&here);
  const struct {
    const char *name;
    std::uintptr_t pc, sp;
    bool exact;
    std::size_t frames;  // at least
  } cases[] = {
      {"return address in no module", 0x1000, here.r[unwind_sp], false, 1},
      {"bad call, stack unmapped", 0x1000, 0x10, true, 1},
      {"bad call, return address from this stack", 0x1000, here.r[unwind_sp], true, 1},
      {"code, stack unmapped", here.r[unwind_pc], 0x10, true, 1},
      {"non-canonical address", 0x4141414141414141ull, 0x4141414141414141ull, true, 1},
  };
  for (const auto &c : cases) {
    unwind_regs regs = here;
    regs.r[unwind_pc] = c.pc;
    regs.r[unwind_sp] = c.sp;
    regs.exact = c.exact;
    walk w = walk_from(*objects, regs, unwind_read_self, nullptr);
    EXPECT_GE(w.frames.size(), c.frames) << c.name;
    EXPECT_EQ(w.frames[0].pc, c.pc) << c.name;
    EXPECT_NE(w.end, unwind_end::stopped) << c.name;
  }
  // The callback's false ends the walk at once.
  std::size_t calls = 0;
  unwind_end end = unwind_stack(
      *objects, here, unwind_read_self, nullptr,
      [](void *ctx, const unwind_frame &) { return ++*static_cast<std::size_t *>(ctx) < 2; }, &calls);
  EXPECT_EQ(end, unwind_end::stopped);
  EXPECT_EQ(calls, 2u);
}

}  // namespace
