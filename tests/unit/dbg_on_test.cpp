// SPDX-License-Identifier: MIT
// dbg_on_test.cpp -- dbg_on(label, level): true exactly when a checkpoint of
// that label and level would not be silent, for literal labels (decided
// inline while the settings stand) and labels in writable memory; never a
// stop, a record or a count, and no site of SITES.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inproc.h"
#include "text.h"

namespace {

struct on_case {
  const char *script;  // at dbg_init's prompt, before GO
  const char *label;
  int level;
  int want;            // dbg_on's answer, and whether a checkpoint would not be silent
};

// dbg_on of a literal label at each level of the table; the literal must be
// the one in the call, so each label has its own line.
int literal_on(const char *label, int level) {
  if (std::strcmp(label, "parse") == 0) return dbg_on("parse", level);
  if (std::strcmp(label, "stopme") == 0) return dbg_on("stopme", level);
  return dbg_on("other", level);
}

TEST(DbgOn, AnswersWhatTheCheckpointWouldDoAndDoesNothingItself) {
  const on_case cases[] = {
      {"", "parse", 0, 1},                         // the defaults: level 0 is traced
      {"", "parse", 1, 0},                         // level 1 is not
      {"LEVEL 3\n", "parse", 3, 1},                // the level passes, the default trace list takes all
      {"LEVEL 3\n", "parse", 4, 0},                // it does not pass
      {"LEVEL 3\nTRACE 1 other\n", "parse", 1, 0}, // not in the trace list
      {"LEVEL 3\nTRACE 1 other\n", "other", 1, 1},
      {"STOP 1 stopme\n", "stopme", 99, 1},        // a stop at any level
      {"STOP 1 stopme\n", "parse", 99, 0},
      {"WATMD A\n", "parse", 50, 1},               // watch mode A: every checkpoint checks
  };
  for (const on_case &c : cases) {
    int literal = -1, writable = -1, again = -1;
    std::string out = with_input(std::string(c.script) + "GO\n", [&] {
      dbg_init();
      literal = literal_on(c.label, c.level);
      again = literal_on(c.label, c.level);  // from the kept word, when it passes
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s", c.label);
      writable = dbg_on(buf, c.level);
      dbg_quit();
    });
    EXPECT_EQ(literal, c.want) << c.script << c.label << c.level;
    EXPECT_EQ(again, c.want) << c.script << c.label << c.level;
    EXPECT_EQ(writable, c.want) << c.script << c.label << c.level;
    // It never stopped nor recorded: the output is dbg_init's prompt and the
    // answers to the script's lines only.
    EXPECT_EQ(out.find("STOPPED"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nparse "), std::string::npos) << out;
  }
}

// The decision follows the settings: a literal's kept answer is dropped
// when the settings change.
TEST(DbgOn, FollowsTheSettingsAfterAChange) {
  int before = -1, after = -1;
  with_input("LEVEL 3\nGO\n", [&] {
    dbg_init();
    before = dbg_on("follow", 2);
    dbg_quit();  // level 0, no lists
    after = dbg_on("follow", 2);
  });
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 0);
}

// dbg_on is no checkpoint: SITES lists the checkpoint beside it, not it.
TEST(DbgOn, IsNotASiteOfSites) {
  std::string out = with_input("STOP 1 sites_stop\nGO\nSITES sites_*\nGO\n", [] {
    dbg_init();
    if (dbg_on("sites_on", 0) != 1) std::abort();  // (level 0 is traced at the defaults)
    dbg("sites_stop", 0, nullptr);
  });
  EXPECT_NE(out.find("sites_stop"), std::string::npos) << out;
  EXPECT_EQ(out.find("sites_on"), std::string::npos) << out;
}

// (Before dbg_init it says 0: Lifecycle.CallsBeforeInitDoNothing, in a
// process of its own.)

}  // namespace
