/* SPDX-License-Identifier: MIT */
/* host.c -- a C host built with the C compiler alone, from what
 * `pkg-config --cflags --libs monitor` gives.  host.cpp does the same in C++;
 * both must write the same transcript. */
#include <monitor/dbg.h>

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

static int total;

/* One step of work: a check of the frame chain from here out to main, then a
 * checkpoint. */
__attribute__((noinline)) static int add(int i) {
  int sound = stk_chk();
  total += i;
  dbg("add", 1, "i=%d total=%d\n", i, total);
  return sound;
}

/* The same check as the last act of a function: kept a call, not turned
 * into a jump that would leave this function without a frame. */
__attribute__((noinline)) static int check(void) { return stk_chk(); }

int main(void) {
  int i, sound = 1;
  dbg_init();
  dbg("where", 1, "&total = %p\n", (void *)&total);
  for (i = 1; i <= 3; i++) sound &= add(i);
  sound &= check();
  dbg_out('!');
  printf("\nhost %s: total %d, stack %s, &total = %0*" PRIXPTR "\n", MONITOR_VERSION, total,
         sound ? "sound" : "broken", (int)(2 * sizeof(void *)), (uintptr_t)&total);
  return 0;
}
