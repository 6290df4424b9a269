/* SPDX-License-Identifier: MIT */
/* service.c -- a service with no terminal, reached through its socket
 * console.  Start it with its socket at the known place:
 *   DBG_CONSOLE=unix ./service &
 *   monitor-console --list                # its PID, and that it is running
 *   monitor-console PID                   # a session: STAT, LEVEL 2, GO ...
 *   monitor-console -c 'LEVEL 2;TRCMD F requests.log;o' PID
 * While nobody is connected it runs as if the monitor were not there.  With
 * an argument it ends after that many requests. */
#include <monitor/dbg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long handle(long n) { return n * n % 97; }

int main(int argc, char **argv) {
  long requests = argc > 1 ? atol(argv[1]) : 0; /* 0: for ever */
  struct timespec pause = {0, 10 * 1000 * 1000};
  dbg_init(); /* with a socket console it does not wait for an operator */
  for (long n = 1; requests == 0 || n <= requests; n++) {
    long answer = handle(n);
    dbg("request", 2, "n=%ld answer=%ld\n", n, answer);
    nanosleep(&pause, NULL);
  }
  printf("served %ld requests\n", requests);
  return 0;
}
