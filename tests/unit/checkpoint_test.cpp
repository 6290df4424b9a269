// SPDX-License-Identifier: MIT
// checkpoint_test.cpp -- the checkpoint call inside the test process: what it
// writes and when it stops for unusual labels, formats, levels, skip counts
// and watches; and, in a fresh process, calls made before dbg_init.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include <monitor/dbg.h>

#include "inproc.h"
#include "checkpoint.h"
#include "text.h"

namespace {

const std::string Z(2 * sizeof(void *), '0');

std::int32_t g1, g2, g3;  // watched memory

std::string report(const void *at, const char *values) {
  return "\nWATCH:  " + addr(at) + " " + values;
}

std::string stat_after_init(const std::string &label) {
  return "\nSTOPPED AT: " + label + "  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *\nNOW WATCHING: 1=" +
         Z + " 2=" + Z + " 3=" + Z +
         "\nMODES: watch = O, stack check = O, trace = C"
         "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0";
}

// One scenario: the whole input, the checkpoints the host runs after
// dbg_init (which reads the first lines), and the whole output.
struct scenario {
  const char *name;
  std::string input;
  std::function<void()> host;
  std::string want;
};

std::vector<scenario> scenarios() {
  const std::string w1 = "WATCH 1 " + addr(&g1), w2 = "WATCH 2 " + addr(&g2),
                    w3 = "WATCH 3 " + addr(&g3);
  const std::string l1 = "\nNOW WATCHING: 1=" + addr(&g1) + " 2=" + Z + " 3=" + Z;
  const std::string l12 = "\nNOW WATCHING: 1=" + addr(&g1) + " 2=" + addr(&g2) + " 3=" + Z;
  const std::string l123 =
      "\nNOW WATCHING: 1=" + addr(&g1) + " 2=" + addr(&g2) + " 3=" + addr(&g3);
  return {
      {"defaults: a level 1 checkpoint writes nothing and does not stop", "GO\n",
       [] { dbg("u", 1, "u=%d\n", 1); }, P},
      {"after LEVEL 1 the same checkpoint writes its record", "LEVEL 1\nGO\n",
       [] { dbg("u", 1, "u=%d\n", 1); }, P + P + "\nu u=1\n"},
      {"a record without a final newline leaves the line open", "LEVEL 1\nGO\n",
       [] {
         dbg("a", 1, "x=%d", 1);
         dbg("b", 1, "%s", "");
       },
       P + P + "\na x=1\nb "},
      {"a %p in the message prints the monitor's address form", "LEVEL 1\nGO\n",
       [] { dbg("p", 1, "%p|%p", static_cast<void *>(&g1), static_cast<void *>(nullptr)); },
       P + P + "\np " + addr(&g1) + "|" + Z},
      {"a null label stops (the empty slots match it) and writes no record",
       "GO\nSTAT\nGO\n", [] { dbg(nullptr, 0, "msg %d\n", 1); },
       P + "\nSTOPPED AT (null)" + P + stat_after_init("(null)") + P},
      {"the empty label stops at every checkpoint, after the stop skips", "SSKIP 1\nGO\nGO\n",
       [] {
         dbg("", 5, "x");
         dbg("", 5, "x");
         dbg("", 5, "x");
       },
       P + P + "\nSTOPPED AT " + P + "\nSTOPPED AT " + P},
      {"a null format writes nothing but still counts as a trace point", "LEVEL 1\nGRAN 2\nGO\n",
       [] {
         dbg("a", 1, nullptr);
         dbg("a", 1, "second\n");
         dbg("a", 1, nullptr);
         dbg("a", 1, "fourth\n");
       },
       P + P + P + "\na second\n\na fourth\n"},
      {"levels are ints compared with sign", "GO\nLEVEL 32767\nGO\n",
       [] {
         dbg("a", -1, "neg ");
         dbg("a", 1, "pos ");
         dbg("a", -40000, "far ");
         dbg("a", INT_MIN, "min ");
         dbg("stop-me", 0, nullptr);  // no stop pattern: the empty slots do not match
         dbg("", 99, nullptr);        // the empty label stops: set LEVEL 32767 there
         dbg("a", 32767, "top ");
         dbg("a", 32768, "above ");
         dbg("a", 70000, "wrapped ");
       },
       P + "\na neg \na far \na min " + "\nSTOPPED AT " + P + P + "\na top "},
      {"a record and a stop at the same checkpoint: the record comes first",
       "LEVEL 1\nSTOP 1 r\nGO\nGO\n", [] { dbg("r", 1, "v=%d", 3); },
       P + P + "\nSTOPS AT:\n 1 r" + P + "\nr v=3\nSTOPPED AT r" + P},
      {"stop and trace skips stay at -32768", "SSKIP -32767\nTSKIP -32767\nSTOP 1 a\nLEVEL 1\nGO\n",
       [] {
         for (int i = 0; i < 4; i++) dbg("a", 1, "x");
         EXPECT_EQ(dbg_stp_skip, INT16_MIN);
         EXPECT_EQ(dbg_trc_skip, INT16_MIN);
       },
       P + P + P + "\nSTOPS AT:\n 1 a" + P + P},
      {"skip counts that reach 0 let the next point through", "SSKIP 2\nTSKIP 1\nSTOP 1 a\nLEVEL 1\nGO\nGO\n",
       [] {
         for (int i = 1; i <= 3; i++) dbg("a", 1, "%d", i);
         EXPECT_EQ(dbg_stp_skip, 0);
         EXPECT_EQ(dbg_trc_skip, 0);
       },
       P + P + P + "\nSTOPS AT:\n 1 a" + P + P + "\na 2\na 3\nSTOPPED AT a" + P},
      {"watch mode A: two slots changed at once, two reports and one stop",
       w1 + "\n" + w2 + "\n" + w3 + "\nWATMD A\nGO\nGO\nGO\nGO\n",
       [] {
         g1 = 1;
         g2 = 2;
         dbg("nomatch", 9, "never");
         dbg("nomatch", 9, "never");  // nothing changed since
         g3 = -1;
         dbg("nomatch", 9, "never");
         g1 = 0;  // back to an earlier value: reported again
         dbg("nomatch", 9, "never");
       },
       P + l1 + P + l12 + P + l123 + P + P + report(&g1, "old = 0, new = 1") +
           report(&g2, "old = 0, new = 2") + "\nSTOPPED AT nomatch" + P +
           report(&g3, "old = 0, new = ffffffff") + "\nSTOPPED AT nomatch" + P +
           report(&g1, "old = 1, new = 0") + "\nSTOPPED AT nomatch" + P},
      {"watch mode A stops even while the stop skip counts down", w1 + "\nWATMD A\nSTOP 1 s\nSSKIP 2\nGO\nGO\n",
       [] {
         g1 = 5;
         dbg("s", 1, "x");
         EXPECT_EQ(dbg_stp_skip, 1);
         dbg("s", 1, "x");  // unchanged: skipped
         EXPECT_EQ(dbg_stp_skip, 0);
       },
       P + l1 + P + P + "\nSTOPS AT:\n 1 s" + P + P + report(&g1, "old = 0, new = 5") +
           "\nSTOPPED AT s" + P},
      {"watch mode T: checked only at selected trace points, null format too",
       w1 + "\nWATMD T\nLEVEL 1\nGRAN 2\nGO\nGO\n",
       [] {
         g1 = 5;
         dbg("t", 1, nullptr);  // counter 1: not selected, not checked
         dbg("t", 2, nullptr);  // above the level: no trace point
         dbg("t", 1, nullptr);  // selected: checked, no record
       },
       P + l1 + P + P + P + P + report(&g1, "old = 0, new = 5") + "\nSTOPPED AT t" + P},
      {"watch mode S: checked at stop points only, the stop rests on the skip",
       w1 + "\nWATMD S\nSTOP 1 s\nSSKIP 1\nGO\nGO\n",
       [] {
         g1 = 7;
         dbg("other", 1, "x");  // no stop point: not checked
         dbg("s", 1, "x");      // reported, skipped
         dbg("s", 1, "x");      // no change: stops
       },
       P + l1 + P + P + "\nSTOPS AT:\n 1 s" + P + P + report(&g1, "old = 0, new = 7") +
           "\nSTOPPED AT s" + P},
      // Trace mode R: after its first record a thread keeps the next ones
      // of the same settings in its own lane, past the checkpoint's
      // decision; a stop pattern or a level set at a prompt still holds
      // from the next checkpoint on.
      {"trace mode R: a stop on another label of the same thread still stops",
       "LEVEL 1\nTRCMD R\nRING 3\nSTOP 1 b\nGO\nRING\nGO\n",
       [] {
         for (int i = 0; i < 5; i++) dbg("a", 1, "a %d", i);
         dbg("b", 1, "b %d", 5);
         dbg("a", 1, "a %d", 6);
       },
       P + P + P + P + "\nSTOPS AT:\n 1 b" + P + "\nSTOPPED AT b" + P + "\na a 3\na a 4\nb b 5" + P},
      {"trace mode R: a level lowered at a stop holds from the next checkpoint",
       "LEVEL 2\nTRCMD R\nSTOP 1 s\nGO\nLEVEL 1\nGO\nRING\nGO\n",
       [] {
         for (int i = 0; i < 3; i++) dbg("a", 2, "two %d", i);
         dbg("s", 0, nullptr);
         for (int i = 3; i < 6; i++) {
           dbg("a", 2, "two %d", i);
           dbg("a", 1, "one %d", i);
         }
         dbg("s", 0, nullptr);
       },
       P + P + P + "\nSTOPS AT:\n 1 s" + P + "\nSTOPPED AT s" + P + P + "\nSTOPPED AT s" + P +
           "\na two 0\na two 1\na two 2\na one 3\na one 4\na one 5" + P},
      {"after QUIT the empty label still stops and STAT shows what QUIT kept",
       w1 + "\nGRAN 3\nSSKIP 1\nTSKIP 4\nTRCMD T\nLEVEL 2\nQUIT\nSTAT\nGO\n",
       [] {
         dbg("u", 0, "x");  // matches no list any more
         dbg("", 0, nullptr);
         dbg("", 0, nullptr);
       },
       P + l1 + P + P + P + P + P + P + "\nSTOPPED AT " + P + "\nSTOPPED AT:   skip count =0" +
           "\nSTOPS AT:\nTRACES AT:" + l1 +
           "\nMODES: watch = O, stack check = O, trace = T"
           "\nTRACE CONTROLS: gran = 3, skip = 2, level = 0" +
           P},
  };
}

TEST(Checkpoint, Scenarios) {
  for (const scenario &s : scenarios()) {
    g1 = g2 = g3 = 0;
    std::string out = with_input(s.input, [&] {
      dbg_init();
      s.host();
    });
    EXPECT_EQ(out, s.want) << s.name;
  }
}

TEST(Checkpoint, EndOfInputAtAStopLetsTheHostRunOn) {
  std::string out = with_input("STOP 1 s\n", [] {
    dbg_init();
    dbg("s", 0, nullptr);  // input has ended: each stop prompts and returns
    dbg("s", 0, nullptr);
  });
  EXPECT_EQ(out, P + "\nSTOPS AT:\n 1 s" + P + "\nSTOPPED AT s" + P + "\nSTOPPED AT s" + P);
}

TEST(Lifecycle, InitResetsTheSettingsAndKeepsTheRememberedValues) {
  g1 = 42;
  with_input("WATCH 1 " + addr(&g1) + "\nLEVEL 3\nGRAN 2\nSTOP 4 x\nTRACE 1 *\nGO\n", [] {
    dbg_init();
    dbg("a", 1, nullptr);  // the granularity counter is now 1
  });
  ASSERT_EQ(dbg_old1, 42);
  ASSERT_EQ(dbg_count, 1);
  char *buf = nullptr;
  std::size_t len = 0;
  dbg_stream = open_memstream(&buf, &len);  // dbg_init goes back to standard output
  FILE *other = dbg_stream;
  std::string out = with_input("STAT\nGRAN 2\nLEVEL 1\nGO\n", [] {
    dbg_init();
    dbg("a", 1, "first");
    dbg("a", 1, "second");
  });
  std::fclose(other);
  std::free(buf);
  EXPECT_EQ(out, P + stat_after_init("init") + P + P + P + "\na second");
  EXPECT_EQ(dbg_pt1, nullptr);
  EXPECT_EQ(dbg_old1, 42);  // dbg_init leaves the remembered values
  EXPECT_EQ(dbg_stream, stdout);
}

TEST(Lifecycle, DbgOutWritesOneCharacter) {
  int results[3] = {};
  std::string out = with_input("", [&] {
    dbg_init();
    results[0] = dbg_out('!');
    results[1] = dbg_out(0x1FF);  // only the low byte is a character
    results[2] = dbg_out('\n');
  });
  EXPECT_EQ(out, P + "!\xff\n");
  EXPECT_EQ(results[0], '!');
  EXPECT_EQ(results[1], 0xFF);
  EXPECT_EQ(results[2], '\n');
  // A stream that reports a write error gives the end-of-file value.
  FILE *saved = dbg_stream;
  dbg_stream = std::fopen("/dev/null", "r");
  ASSERT_NE(dbg_stream, nullptr);
  EXPECT_EQ(dbg_out('x'), EOF);
  std::fclose(dbg_stream);
  dbg_stream = saved;
}

// Calls made before dbg_init do nothing and write nothing; this needs a
// process in which dbg_init has not run.
TEST(Lifecycle, CallsBeforeInitDoNothing) {
  run_result r = run_program(PRE_INIT_HOST_PATH, "STAT\nGO\nGO\n");
  EXPECT_EQ(r.out, "before: out=-1 chk=0 on=0" + P + stat_after_init("init") + P + "\n after\n" +
                       "\nSTOPPED AT " + P + "\nend\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
