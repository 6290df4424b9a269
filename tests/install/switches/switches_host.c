/* SPDX-License-Identifier: MIT */
/* switches_host.c -- a checkpoint at level 1 and one at level 5, for the
 * package's switches: MONITOR_MAX_LEVEL=2 leaves the first alone, and STACK
 * says whether the host was built without frame pointers. */
#include <monitor/dbg.h>

int main(void) {
  dbg_init();
  dbg("low", 1, "low\n");
  dbg("high", 5, "high\n");
  return 0;
}
