/* SPDX-License-Identifier: MIT */
/* c_host.c -- a host program in plain C: includes the public header, starts
 * the monitor and runs two checkpoints, one of them with %p. */
#include <monitor/dbg.h>

#include <stdio.h>

static int counter;

static void work(int i) {
  counter += i;
  dbg("c_loop", 1, "i=%d counter=%d\n", i, counter);
}

int main(void) {
  int i;
  dbg_init();
  for (i = 1; i <= 3; i++) work(i);
  dbg("c_addr", 1, "&counter = %p\n", (void *)&counter);
  dbg_out('!');
  printf("\nc_host done %d\n", stk_chk());
  return 0;
}
