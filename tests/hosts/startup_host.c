/* SPDX-License-Identifier: MIT */
/* startup_host.c -- which optional libraries the monitor has loaded: after
 * dbg_init, and again after a checkpoint "late" (which stops when the
 * operator asked for it), one line each on standard output, written
 * through the monitor's own stream: "loaded: libdw=0 libedit=0"; and first,
 * before dbg_init, what the program's start loaded: "at start: ...". */
#include <monitor/dbg.h>

#include <stdio.h>
#include <string.h>

static int mapped(const char *name) {
  char line[4096];
  int found = 0;
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return -1;
  while (!found && fgets(line, sizeof line, maps)) found = strstr(line, name) != NULL;
  fclose(maps);
  return found;
}

static void report(void) {
  char text[64];
  snprintf(text, sizeof text, "\nloaded: libdw=%d libedit=%d", mapped("/libdw"), mapped("/libedit"));
  for (const char *p = text; *p; p++) dbg_out(*p);
}

int main(void) {
  /* What the program's start loaded (a sanitizer build links them). */
  printf("at start: libdw=%d libedit=%d", mapped("/libdw"), mapped("/libedit"));
  fflush(stdout);
  dbg_init();
  report();
  dbg("late", 0, NULL);
  report();
  return 0;
}
