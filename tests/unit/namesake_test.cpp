// SPDX-License-Identifier: MIT
// namesake_test.cpp -- hosts that define watch, status, trc_name, dbg_count
// and synerr of their own: the monitor's names of the same spelling are its
// own, so both link, and each side uses its own.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "text.h"

namespace {


TEST(Namesakes, HostsDefiningTheMonitorsInnerNamesLinkAndRun) {
  for (const char *host : {NAMESAKE_C_HOST_PATH, NAMESAKE_CXX_HOST_PATH}) {
    run_result r = run_program(host, "LEVEL 1\nSTAT\nGO\n");
    EXPECT_EQ(r.status, 0) << host;
    EXPECT_EQ(r.out, P + P +
                         "\nSTOPPED AT: init  skip count =0\nSTOPS AT:\nTRACES AT:\n 1 *"
                         "\nNOW WATCHING: 1=0000000000000000 2=0000000000000000 "
                         "3=0000000000000000"
                         "\nMODES: watch = O, stack check = O, trace = C"
                         "\nTRACE CONTROLS: gran = 1, skip = 0, level = 1" +
                         P + "\nnamesake watch=42 status=host's own" +
                         "\nhost synerr\nhost done 41\n")
        << host;
  }
}

}  // namespace
