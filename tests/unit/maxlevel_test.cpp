// SPDX-License-Identifier: MIT
// maxlevel_test.cpp -- MONITOR_MAX_LEVEL: a host built with it at 2, as C and
// C++, optimized and not.  Its checkpoints at the constant levels 3 and 9
// are gone: SITES does not list them, a stop pattern that matches them never
// stops, they write no record at LEVEL 9, and their arguments are never
// evaluated.  The checkpoints at levels 1 and 2, and the one whose level is
// no constant, behave as always.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "text.h"

namespace {

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// The line of source that holds text.
int line_of(const std::string &path, const std::string &text) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (++n, line.find(text) != std::string::npos) return n;
  return -1;
}

TEST(MaxLevel, CheckpointsAboveTheLevelAreCompiledOutWithTheirArguments) {
  std::vector<std::string> hosts = split(MAXLEVEL_HOSTS, ':');
  std::vector<std::string> sources = split(MAXLEVEL_SOURCES, ':');
  ASSERT_EQ(hosts.size(), 4u);
  ASSERT_EQ(sources.size(), 2u);
  for (std::size_t i = 0; i < hosts.size(); i++) {
    const std::string &src = sources[i / 2];  // c_O0, c_O2, cpp_O0, cpp_O2
    auto at = [&](const char *call) {
      return " " + src + ":" + std::to_string(line_of(src, call)) + " ";
    };
    std::string sites_before = "\nSITES:\n" + at("dbg(\"kept_1\"") + "kept_1 1\n" +
                               at("dbg(\"kept_2\"") + "kept_2 2\n" + at("dbg(\"variable\"") +
                               "variable 0 T";
    std::string sites_after = "\nSITES:\n" + at("dbg(\"kept_1\"") + "kept_1 1 T\n" +
                              at("dbg(\"kept_2\"") + "kept_2 2 S T\n" + at("dbg(\"variable\"") +
                              "variable 0 T";
    std::string expected =
        prompt + sites_before + prompt + prompt + "\nSTOPS AT:\n 1 gone*" + prompt +
        "\nSTOPS AT:\n 1 gone*\n 2 kept_2" + prompt + "\nkept_1 i=0\n\nkept_2 i=0\n" +
        "\nSTOPPED AT kept_2" + prompt + sites_after + prompt +
        "\nvariable i=0\n\nkept_1 i=1\n\nkept_2 i=1\n\nSTOPPED AT kept_2" + prompt +
        "\nvariable i=1\n\non 1 0\n\nevaluated 0\n";
    run_result r = run_program(
        hosts[i], "SITES\nLEVEL 9\nSTOP 1 gone*\nSTOP 2 kept_2\nGO\nSITES\nGO\nGO\n");
    EXPECT_EQ(r.out, expected) << hosts[i];
    EXPECT_EQ(r.status, 0) << hosts[i];
  }
}

}  // namespace
