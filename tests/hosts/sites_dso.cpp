// SPDX-License-Identifier: MIT
// sites_dso.cpp -- a shared object with checkpoints of its own, for SITES
// after dlopen: the host resolves the monitor's functions for it.
#include <monitor/dbg.h>

extern "C" void dso_run(int i) {
  dbg("dso_first", 1, "i=%d\n", i);
  dbg("dso_second", 2, nullptr);
}

extern "C" void dso_never() { dbg("dso_never", 3, nullptr); }
