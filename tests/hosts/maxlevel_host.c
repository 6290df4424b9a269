/* SPDX-License-Identifier: MIT */
/* maxlevel_host.c -- a host built with MONITOR_MAX_LEVEL=2 (as C and as
 * C++, optimized and not): checkpoints at the constant levels 1 and 2 stay,
 * those at 3 and 9 are compiled out with their arguments, and one at a
 * level that is no constant stays whatever its value; dbg_on of a level
 * above 2 is 0. */
#include <monitor/dbg.h>
#include <stdio.h>

static int evaluated; /* how often an argument of a compiled-out checkpoint ran */
static int count(void) { return ++evaluated; }

int main(int argc, char **argv) {
  (void)argv;
  int level = 8 + argc; /* 9, and no constant */
  dbg_init();
  for (int i = 0; i < 2; i++) {
    dbg("kept_1", 1, "i=%d\n", i);
    dbg("kept_2", 2, "i=%d\n", i);
    dbg("gone_3", 3, "n=%d\n", count());
    dbg("gone_9", 9, "n=%d\n", count());
    dbg("variable", level, "i=%d\n", i);
  }
  /* dbg_on of a compiled-out level is 0, its label unevaluated; of a kept
   * one, the checkpoint's decision (kept_2 stops). */
  printf("\non %d %d\n", dbg_on("kept_2", 2), dbg_on(count() ? "gone_3" : "gone_3", 3));
  printf("\nevaluated %d\n", evaluated);
  return 0;
}
