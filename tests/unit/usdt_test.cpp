// SPDX-License-Identifier: MIT
// usdt_test.cpp -- every site of the macro is a USDT probe monitor:checkpoint:
// bpftrace counts the test driver's checkpoints by label, silent ones too,
// and the counts are those that the driver's own records give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "harness.h"

namespace {

// The output of a shell command, and whether it exited 0.
bool shell(const std::string &command, std::string *out) {
  out->clear();
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p) == 0;
}

// Why bpftrace cannot run here, or "" when it can: it needs root and a
// kernel with uprobes.
std::string cannot_trace() {
  if (geteuid() != 0) return "bpftrace needs root";
  if (access("/sys/bus/event_source/devices/uprobe", F_OK) != 0) return "the kernel has no uprobes";
  std::string out;
  if (!shell("command -v bpftrace", &out)) return "bpftrace is not installed (scripts/deps.sh)";
  if (!shell("timeout 60 bpftrace -e 'BEGIN { exit(); }'", &out))
    return "bpftrace cannot load a program here: " + out;
  return "";
}

// Occurrences of "\n<label> " in the driver's trace: its records by label.
std::map<std::string, int> records(const std::string &trace) {
  std::map<std::string, int> count;
  for (const char *label : {"1_init1", "1_init2", "1_init3", "2_dist", "u"}) {
    std::string key = std::string("\n") + label + " ";
    for (std::size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1))
      count[label]++;
  }
  return count;
}

}  // namespace

TEST(Usdt, BpftraceCountsEveryCheckpointOfTheDriverByLabel) {
  std::string why = cannot_trace();
  if (!why.empty()) GTEST_SKIP() << why;
  // The driver's own counts: every checkpoint traced writes one record.
  run_result traced = run_program(TESTDRV_PATH, "TRACE 1 *\nLEVEL 5\nGO\n");
  ASSERT_EQ(traced.status, 0);
  std::map<std::string, int> want = records(traced.out);
  ASSERT_EQ(want.size(), 5u) << traced.out;
  EXPECT_EQ(want["1_init1"], 36);
  EXPECT_EQ(want["1_init2"], 6);
  EXPECT_EQ(want["1_init3"], 1);
  // The same run with nothing set: every checkpoint silent, each a probe.
  std::string out;
  ASSERT_TRUE(shell(std::string("timeout 120 bpftrace -q -e 'usdt:") + TESTDRV_PATH +
                        ":monitor:checkpoint { @[str(arg0)] = count(); }' -c " + TESTDRV_PATH +
                        " </dev/null",
                    &out))
      << out;
  std::map<std::string, int> got;
  for (const auto &[label, n] : want) {
    std::string line = "@[" + label + "]: ";
    std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << label << " not counted:\n" << out;
    got[label] = std::stoi(out.substr(at + line.size()));
  }
  EXPECT_EQ(got, want) << out;
  EXPECT_NE(out.find("Distance from s to t: 18"), std::string::npos) << out;
}
