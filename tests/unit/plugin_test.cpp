// SPDX-License-Identifier: MIT
// plugin_test.cpp -- the monitor inside a host's shared library, loaded with
// dlopen by a host that does not link the monitor itself: the whole
// transcript, byte for byte.
#include <gtest/gtest.h>

#include "harness.h"
#include "persist_helpers.h"

using namespace persist;

TEST(Plugin, CheckpointsInADlopenedLibraryGiveTheWholeSession) {
  run_result r = run_program(PLUGIN_HOST_PATH,
                             "LEVEL 1\nSTOP 1 plug\nSSKIP 1\nGO\nSTAT\nGO\nQUIT\n");
  std::string a = between(r.out, "\nwhere &total = ", "\n");
  ASSERT_EQ(a.size(), 2 * sizeof(void *)) << r.out;
  stat_view st;
  st.label = "plug";
  st.stops[0] = "plug";
  st.level = 1;
  EXPECT_EQ(r.out, prompt + prompt + "\nSTOPS AT:\n 1 plug" + prompt + prompt +
                       "\nwhere &total = " + a + "\n" + "\nplug i=1 total=1\n" +
                       "\nplug i=2 total=3\n" + "\nSTOPPED AT plug" + prompt + st.text() +
                       prompt + "\nplug i=3 total=6\n" + "\nSTOPPED AT plug" + prompt +
                       "\nplugin: total = 6, stack sound\nhost: done\n");
  EXPECT_EQ(r.status, 0);
}
