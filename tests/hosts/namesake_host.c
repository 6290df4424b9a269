/* SPDX-License-Identifier: MIT */
/* namesake_host.c -- a C host that defines functions and variables of its
 * own under names the monitor uses inside itself (watch, status, trc_name,
 * dbg_count, synerr), and uses them beside the monitor. */
#include <monitor/dbg.h>

#include <stdio.h>
#include <string.h>

char trc_name[16] = "host's own";
int dbg_count = 41;

int watch(void) { return dbg_count + 1; }
const char *status(void) { return trc_name; }
void synerr(void) { printf("\nhost synerr"); }

int main(void) {
  dbg_init();
  dbg("namesake", 1, "watch=%d status=%s", watch(), status());
  synerr();
  printf("\nhost done %d\n", dbg_count);
  return 0;
}
