/* SPDX-License-Identifier: MIT */
/* plugin.c -- a host's own shared library that holds checkpoints: it links
 * the static libmonitor.a (position-independent code) and starts the monitor
 * itself.  plugin_host.c loads it with dlopen. */
#include <monitor/dbg.h>

#include <stdio.h>

static int total;

__attribute__((noinline)) static int add(int i) {
  int sound = stk_chk();
  total += i;
  dbg("plug", 1, "i=%d total=%d\n", i, total);
  return sound;
}

__attribute__((visibility("default"))) int plugin_run(void) {
  int i, sound = 1;
  dbg_init();
  dbg("where", 1, "&total = %p\n", (void *)&total);
  for (i = 1; i <= 3; i++) sound &= add(i);
  printf("\nplugin: total = %d, stack %s\n", total, sound ? "sound" : "broken");
  return 0;
}
