// SPDX-License-Identifier: MIT
// match_test.cpp -- the wildcard matcher of labels against patterns, and a
// pattern list's match over its ten slots.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor.h"
#include "checkpoint.h"
#include "settings.h"

using namespace monitor;

namespace {

struct match_case {
  const char *pattern;
  const char *label;
  int result;
};

TEST(Patmat, WorkedExamples) {
  const match_case cases[] = {
      {"*", "2_dist", 1},       {"*", "", 1},          {"", "", 1},
      {"", "u", 0},             {"u", "u1", 0},        {"u1", "u", 0},
      {"1_init?", "1_init1", 1}, {"1_init?", "1_init", 1}, {"1_init?", "1_init12", 0},
      {"1_*", "1_init3", 1},    {"1*3", "1_init1", 1}, {"*dist", "u", 1},
      {"ab*", "ab", 1},         {"ab*c", "ab", 0},     {"A*C", "AXB", 1},
      {"A*C", "A*B", 0},        {"??", "abc", 0},      {"a?c", "ac", 0},
      {"2_dist", "2_DIST", 0},
  };
  for (const match_case &c : cases)
    EXPECT_EQ(patmat(c.label, c.pattern), c.result)
        << "pattern \"" << c.pattern << "\", label \"" << c.label << '"';
}

TEST(Patmat, MoreCases) {
  const match_case cases[] = {
      {"u", "u", 1},            // exact
      {"u?", "u", 1},           // trailing ? passed over at the end of the label
      {"u?", "ux", 1},          // ? takes one character
      {"u?", "uxy", 0},         // ...and only one
      {"?", "", 1},             // nothing but wildcards left
      {"?*?*", "", 1},
      {"*?", "", 1},
      {"?a", "", 0},            // a literal after the wildcards
      {"?", "?", 1},            // ? against ? is taken either way
      {"*", "*", 1},
      {"a*", "a*", 1},          // * in the label consumed as a character
      {"a*x", "a*", 0},         // label ended, x remains
      {"a**", "a*", 1},         // label ended, only * remains
      {"x*", "y", 0},           // first character differs
      {"*", "*x", 0},           // the * is taken by the label's *, then x is left
      {"2_dist", "2_dist", 1},
      {"2_dis", "2_dist", 0},   // pattern ended with label left
      {"2_dist*", "2_dist", 1},
      {"U", "u", 0},            // no case folding
      {"\xe9", "\xe9", 1},      // bytes above 127 compare as bytes
      {"\xe9", "\xc9", 0},
  };
  for (const match_case &c : cases)
    EXPECT_EQ(patmat(c.label, c.pattern), c.result)
        << "pattern \"" << c.pattern << "\", label \"" << c.label << '"';
}

void fill(lst list, std::initializer_list<const char *> slots) {
  int i = 0;
  for (const char *s : slots) std::strcpy(list[i++], s);
  for (; i < lst_slots; i++) std::strcpy(list[i], "");
}

TEST(Inlist, TriesEverySlotEmptyOnesIncluded) {
  lst list;
  // A full list without wildcards: only its own labels match.
  fill(list, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "last"});
  EXPECT_EQ(inlist(list, "a"), 1);
  EXPECT_EQ(inlist(list, "last"), 1);  // the tenth slot is tried
  EXPECT_EQ(inlist(list, "z"), 0);
  EXPECT_EQ(inlist(list, ""), 0);  // no empty slot, so not the empty label either
  // One empty slot matches the empty label, and nothing else.
  fill(list, {"a", "b", "c", "d", "e", "f", "g", "h", "", "last"});
  EXPECT_EQ(inlist(list, ""), 1);
  EXPECT_EQ(inlist(list, "x"), 0);
  // Characters behind an emptied slot's NUL do not count.
  fill(list, {"x", "x", "x", "x", "x", "x", "x", "x", "x", "x"});
  std::strcpy(list[4], "stale");
  list[4][0] = '\0';
  EXPECT_EQ(inlist(list, "tale"), 0);
  EXPECT_EQ(inlist(list, "stale"), 0);
  EXPECT_EQ(inlist(list, ""), 1);
  // Wildcards in any slot.
  fill(list, {"1_init?", "u", "2_*"});
  EXPECT_EQ(inlist(list, "2_dist"), 1);
  EXPECT_EQ(inlist(list, "1_init3"), 1);
  EXPECT_EQ(inlist(list, "u1"), 0);
}

}  // namespace
