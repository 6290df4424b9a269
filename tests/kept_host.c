/* SPDX-License-Identifier: MIT */
/* kept_host.c -- a C host for trace mode B.  dbg_init's prompt takes its
 * commands (TRCMD B ...) from standard input; then KEPT_HOST says what the
 * host does:
 *   "crash n"  n records "seq=<i>", then a SIGSEGV;
 *   "forever"  records "seq=<i> t=<ns>" (CLOCK_MONOTONIC when it was made),
 *              one every 20 microseconds, until it is killed. */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(void) {
  const char *what = getenv("KEPT_HOST");
  dbg_init();
  if (what && strncmp(what, "crash ", 6) == 0) {
    int n = atoi(what + 6);
    for (int i = 0; i < n; i++) dbg("rec", 1, "seq=%d\n", i);
    int *volatile bad = (int *)16;
    *bad = n;
    return 1;
  }
  if (what && strcmp(what, "forever") == 0) {
    const struct timespec nap = {0, 20000};
    for (long i = 0;; i++) {
      dbg("rec", 1, "seq=%ld t=%lld\n", i, now_ns());
      nanosleep(&nap, NULL);
    }
  }
  return 0;
}
