// SPDX-License-Identifier: MIT
// startup_test.cpp -- what dbg_init loads: with standard input no terminal
// (a script) neither libdw nor libedit, unless DBG_FAULT asks for the crash
// report; libdw once BT at dbg_init's prompt needs it, or a command there
// sets up a stop (a stop pattern, a watch mode).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "text.h"

namespace {

TEST(Startup, LoadsLibdwOnlyWhenItIsNeeded) {
#ifndef MONITOR_HAS_LIBDW
  GTEST_SKIP() << "built without libdw";
#else
  const struct {
    const char *input;
    const char *fault;      // DBG_FAULT, or null
    const char *after_init; // the first report
    const char *after_late; // the second
  } cases[] = {
      {"GO\n", nullptr, "libdw=0 libedit=0", "libdw=0 libedit=0"},
      {"", nullptr, "libdw=0 libedit=0", "libdw=0 libedit=0"},
      {"GO\n", "report", "libdw=1 libedit=0", "libdw=1 libedit=0"},
      {"BT\nGO\n", nullptr, "libdw=1 libedit=0", "libdw=1 libedit=0"},
      {"STOP 1 late\nGO\nGO\n", nullptr, "libdw=1 libedit=0", "libdw=1 libedit=0"},
      {"WATMD A\nGO\n", nullptr, "libdw=1 libedit=0", "libdw=1 libedit=0"},
      {"TRACE 1 late\nGO\n", nullptr, "libdw=0 libedit=0", "libdw=0 libedit=0"},
  };
  for (const auto &c : cases) {
    if (c.fault) setenv("DBG_FAULT", c.fault, 1);
    else unsetenv("DBG_FAULT");
    run_result r = run_program(STARTUP_HOST_PATH, c.input);
    unsetenv("DBG_FAULT");
    if (r.out.rfind("at start: libdw=0 libedit=0", 0) != 0)
      GTEST_SKIP() << "this build links libdw and libedit (the sanitizer build does): " << r.out;
    std::string want = std::string("\nloaded: ") + c.after_init;
    std::size_t first = r.out.find("\nloaded: ");
    ASSERT_NE(first, std::string::npos) << c.input << r.out;
    EXPECT_EQ(r.out.substr(first, want.size()), want) << c.input << r.out;
    std::size_t second = r.out.find("\nloaded: ", first + 1);
    ASSERT_NE(second, std::string::npos) << c.input << r.out;
    EXPECT_EQ(r.out.substr(second, want.size()), std::string("\nloaded: ") + c.after_late)
        << c.input << r.out;
    EXPECT_EQ(r.status, 0) << c.input;
  }
#endif
}

}  // namespace
