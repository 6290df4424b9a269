// SPDX-License-Identifier: MIT
// input_edge_test.cpp -- operator input at its limits, end to end through
// the test driver: names that are FIFOs.  NUL bytes inside a line, lines of
// 100,000 characters, replies of 5,000 characters, numbers outside 16 bits
// and input that ends at a question in the middle of a run are the files of
// tests/transcripts/input_edges.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "harness.h"
#include "text.h"

namespace {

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

std::string save_q(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? (y/n) ";
}

std::string trcmd_q(const std::string &name) {
  return "\n" + name + " exists! Overwrite ? Append ? None of these ? (o/a/*) ";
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
