// driver_test.cpp -- end-to-end transcripts of the test driver.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Driver, GoAtOnceWritesOnlyThePromptAndTheResult) {
  run_result r = run_program(TESTDRV_PATH, "GO\n");
  EXPECT_EQ(r.out, "\nDBG>> Distance from s to t: 18\n");
  EXPECT_EQ(r.status, 0);
}
