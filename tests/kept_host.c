/* SPDX-License-Identifier: MIT */
/* kept_host.c -- a C host for trace mode B.  dbg_init's prompt takes its
 * commands (TRCMD B ...) from standard input; then KEPT_HOST says what the
 * host does:
 *   "crash n"  n records "seq=<i>", then a SIGSEGV;
 *   "forever"  records "seq=<i> t=<ns>" (CLOCK_MONOTONIC when it was made),
 *              one every 20 microseconds, until it is killed;
 *   "fork"     records "parent seq=<i>" 0 to 2, forks a child that records
 *              "child seq=<i>" 0 to 2 and exits, records 3 to 5 once the
 *              child has ended, and writes "child <pid>" on standard output. */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (what && strcmp(what, "fork") == 0) {
    for (int i = 0; i < 3; i++) dbg("rec", 1, "parent seq=%d\n", i);
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < 3; i++) dbg("rec", 1, "child seq=%d\n", i);
      exit(0);
    }
    int st;
    waitpid(child, &st, 0);
    for (int i = 3; i < 6; i++) dbg("rec", 1, "parent seq=%d\n", i);
    printf("child %d\n", (int)child);
  }
  return 0;
}
