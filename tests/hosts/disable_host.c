/* SPDX-License-Identifier: MIT */
/* disable_host.c -- a host built with MONITOR_DISABLE and linked without the
 * library: every call does nothing, a checkpoint's arguments are not
 * evaluated, dbg_on is 0 with its arguments unevaluated, stk_chk gives 0 and
 * dbg_out EOF.  Exits 0 when all holds. */
#include <monitor/dbg.h>
#include <stdio.h>

static int evaluated;

static int touch(int v) {
  evaluated++;
  return v;
}

int main(void) {
  int i;
  dbg_init();
  for (i = 0; i < 3; i++) dbg("loop", touch(1), "i=%d\n", touch(i));
  (dbg)("function", 1, "%d\n", i);
  if (dbg_on("loop", touch(1))) return 4;
  lcl_dmp(2);
  dbg_quit();
  if (evaluated != 0) return 1;
  if (stk_chk() != 0) return 2;
  if (dbg_out('x') != EOF) return 3;
  puts("disabled");
  return 0;
}
