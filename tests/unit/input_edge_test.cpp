// SPDX-License-Identifier: MIT
// input_edge_test.cpp -- operator input at its limits, end to end through
// the test driver: NUL bytes inside a line, lines of 100,000 characters,
// replies of 5,000 characters, numbers outside 16 bits, and input that ends
// at a question in the middle of a run.  Each case compares the whole of
// standard output, and every file in the folder, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "harness.h"
#include "text.h"

namespace {

const std::string SYN = "\nSYNTAX ERROR";
const std::string DENIED = "\nOperation denied!";
const std::string RESULT = "Distance from s to t: 18\n";
const std::string Z(2 * sizeof(void *), '0');

// The status report with the defaults of dbg_init, but for the label, stop
// pattern 1 and the trace mode.
std::string stat(const std::string &label, const std::string &stop1 = "", char trace = 'C') {
  return "\nSTOPPED AT: " + label + "  skip count =0\nSTOPS AT:" +
         (stop1.empty() ? "" : "\n 1 " + stop1) + "\nTRACES AT:\n 1 *\nNOW WATCHING: 1=" + Z +
         " 2=" + Z + " 3=" + Z + "\nMODES: watch = O, stack check = O, trace = " + trace +
         "\nTRACE CONTROLS: gran = 1, skip = 0, level = 0";
}

// The status file that SAVE writes from those defaults.
std::string status_file(const std::string &stop1 = "") {
  return "0\n0\n0\n1\n0\n0\n0\n" + Z + "\n" + Z + "\n" + Z + "\n0\n0\n0\n" + stop1 + "\n" +
         std::string(9, '\n') + "*\n" + std::string(9, '\n');
}

std::string save_q(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? (y/n) ";
}

std::string trcmd_q(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? Append ? None of these ? (o/a/*) ";
}

// The driver's six 1_init2 checkpoints; `stops` of them stop at a prompt
// that finds the input at its end and returns at once.
std::string later_stops(int stops) {
  std::string s;
  for (int i = 0; i < stops; i++) s += "\nSTOPPED AT 1_init2" + P;
  return s;
}

const std::string stop_init2 = "STOP 1 1_init2\nGO\n";  // then the first stop's prompt
const std::string at_init2 = P + "\nSTOPS AT:\n 1 1_init2" + P + later_stops(1);

using files = std::vector<std::pair<std::string, std::string>>;

struct edge_case {
  const char *what;
  files before;      // files in the folder before the run
  std::string input;
  std::string out;   // the whole of standard output
  files after;       // every file in the folder after the run
};

std::vector<edge_case> cases() {
  const std::string big(100000, 'x');
  const std::string old = "old\n";
  return {
      {"a NUL byte ends the text of its line, and the rest of the line goes with it",
       {},
       std::string("STOP 1 a\0b*\n\0GO\nGO\0 x\n", 22),
       P + "\nSTOPS AT:\n 1 a" + P + SYN + P + RESULT,
       {}},
      {"a line with a NUL byte is still a line of its full length",
       {},
       std::string("LEVEL 3\0", 8) + std::string(120, 'z') + "\nSTAT\nGO\n",
       P + SYN + P + stat("init") + P + RESULT,
       {}},
      {"lines of 100,000 characters are each one line, answered once",
       {},
       big + "\nGO" + std::string(99998, ' ') + "\nLEVEL 4" + std::string(99993, ' ') +
           "\nSTOP 1 " + std::string(99993, '*') + "\nSTAT\nGO\n",
       P + SYN + P + SYN + P + SYN + P + SYN + P + stat("init") + P + RESULT,
       {}},
      {"a line of 100,000 characters at a stop, then the end of input",
       {},
       stop_init2 + big,
       at_init2 + SYN + P + later_stops(5) + RESULT,
       {}},
      {"a reply of 5,000 characters to SAVE counts by its first character only",
       {{"s.dat", old}},
       "SAVE s.dat\nn" + std::string(4999, 'y') + "\nSTAT\nSAVE s.dat\ny" +
           std::string(4999, 'n') + "\nGO\n",
       P + save_q("s.dat") + DENIED + P + stat("init") + P + save_q("s.dat") + P + RESULT,
       {{"s.dat", status_file()}}},
      {"a reply of 5,000 characters to TRCMD counts by its first character only",
       {{"t.dat", old}},
       "TRCMD F t.dat\nx" + std::string(4999, 'o') + "\nSTAT\nTRCMD A t.dat\no" +
           std::string(4999, 'a') + "\nSTAT\nGO\n",
       P + trcmd_q("t.dat") + DENIED + P + stat("init") + P + trcmd_q("t.dat") + P +
           stat("init", "", 'A') + P + RESULT,
       {{"t.dat", ""}}},
      {"input that ends at the SAVE question in a stop refuses, and the run goes on",
       {{"s.dat", old}},
       stop_init2 + "SAVE s.dat",
       at_init2 + save_q("s.dat") + DENIED + P + later_stops(5) + RESULT,
       {{"s.dat", old}}},
      {"input that ends at the TRCMD question in a stop refuses, and the run goes on",
       {{"t.dat", old}},
       stop_init2 + "TRCMD F t.dat",
       at_init2 + trcmd_q("t.dat") + DENIED + P + later_stops(5) + RESULT,
       {{"t.dat", old}}},
      {"a reply without its newline at the end of input is a reply",
       {{"s.dat", old}},
       "SAVE s.dat\ny",
       P + save_q("s.dat") + P + RESULT,
       {{"s.dat", status_file()}}},
      {"numbers outside 16 bits change nothing and are not remembered as blocks",
       {},
       stop_init2 +
           "DUMP 65552 0\nDUMP 0 0\nCRCK 65552 0\nCRCK 0 0\nDUMP -32769 0\nSSKIP 65536\n"
           "TSKIP -65535\nSTOP 65537 x\nLEVEL 99999\nGRAN 65536\nSTAT\nSAVE 99999\nQUIT\n",
       at_init2 + SYN + P + " " + P + SYN + P + P + SYN + P + SYN + P + SYN + P + SYN + P + SYN +
           P + SYN + P + stat("1_init2", "1_init2") + P + P + RESULT,
       {{"99999", status_file("1_init2")}}},
  };
}

// Every file in the folder with its contents, in name order.
files folder(const scratch_dir &dir) {
  files f;
  for (const auto &e : std::filesystem::directory_iterator(dir.path()))
    f.emplace_back(e.path().filename().string(), read_file(e.path().string()));
  std::sort(f.begin(), f.end());
  return f;
}

TEST(InputEdges, LimitsOfLinesRepliesNumbersAndTheEndOfInput) {
  for (const edge_case &c : cases()) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    for (const auto &[name, text] : c.before) write_file(dir.file(name), text);
    run_result r = run_program(TESTDRV_PATH, c.input, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(folder(dir), c.after);
  }
}

// A FIFO without a peer in place of a file: LOAD reads it as empty, SAVE and
// TRCMD ask their question and then cannot open it for writing.  None of them
// may wait for a peer that never comes (the run has a time bound).
TEST(InputEdges, NamesThatAreFifosNeverBlockTheHost) {
  scratch_dir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  run_result r = run_program(TESTDRV_PATH, "LOAD pipe\nSAVE pipe\ny\nTRCMD F pipe\no\nSTAT\nGO\n",
                             dir.path(), 20);
  EXPECT_EQ(r.out, P + P + save_q("pipe") + "\nCannot open pipe" + P + trcmd_q("pipe") +
                       "\nCannot open pipe" + P + stat("init") + P + RESULT);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
