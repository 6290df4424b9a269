/* SPDX-License-Identifier: MIT */
/* kept_host.c -- a C host for the trace file's modes.  dbg_init's prompt
 * takes its commands (TRCMD B ...) from standard input; then KEPT_HOST says
 * what the host does:
 *   "crash n"  n records "seq=<i>", then a SIGSEGV;
 *   "forever"  records "seq=<i> t=<ns>" (CLOCK_MONOTONIC when it was made),
 *              one every 20 microseconds, until it is killed;
 *   "sizes a b ..."  a record "<i>:" followed by that many x for each
 *              number, i counted from 1;
 *   "fork how" forks; the child makes the records "child seq=<i>" for i
 *              from 0 to 2 and ends as `how` says (_exit, exit, return,
 *              kill: _exit(0), exit(0), a return from main, SIGKILL of its
 *              own), and the parent, once the child is gone, makes the
 *              record "parent reaped <status>";
 *   "family"   records "parent seq=<i>" 0 to 2, forks a child that records
 *              "child seq=<i>" 0 to 2 and exits, records 3 to 5 once the
 *              child has ended, and writes "child <pid>" on standard output;
 *   "threads fork"  8 threads record "w t=<t> seq=<i>" 3000 times each;
 *              thread 0, halfway, forks a child that records "child
 *              seq=<i>" 0 to 2 and ends with _exit, and once it is gone
 *              records "parent reaped <status>"; main returns once all
 *              have ended;
 *   "threads crash"  the same 8 threads without the fork; once all have
 *              ended, main records "rec seq=<i>" 0 to 9 and crashes. */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char pad[65536];

static int sizes(const char *list) {
  memset(pad, 'x', sizeof pad - 1);
  char *end;
  for (int i = 1;; i++) {
    long n = strtol(list, &end, 10);
    if (end == list) return 0;
    list = end;
    if (n < 0 || n >= (long)sizeof pad) return 1;
    dbg("rec", 1, "%d:%.*s", i, (int)n, pad);
  }
}

static int fork_child(const char *how) {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    for (int i = 0; i < 3; i++) dbg("child", 1, "seq=%d\n", i);
    if (strcmp(how, "_exit") == 0) _exit(0);
    if (strcmp(how, "exit") == 0) exit(0);
    if (strcmp(how, "kill") == 0) raise(SIGKILL);
    return 0;
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return 1;
  dbg("parent", 1, "reaped %d\n", st);
  return 0;
}

enum { busy_threads = 8, busy_each = 3000 };
static int busy_fork;  /* thread 0 forks halfway */

static void *busy_writer(void *arg) {
  int t = (int)(long)arg;
  for (int i = 0; i < busy_each; i++) {
    dbg("w", 1, "t=%d seq=%d\n", t, i);
    if (busy_fork && t == 0 && i == busy_each / 2) {
      pid_t pid = fork();
      if (pid == 0) {
        for (int k = 0; k < 3; k++) dbg("child", 1, "seq=%d\n", k);
        _exit(0);
      }
      int st = -1;
      if (pid > 0) waitpid(pid, &st, 0);
      dbg("parent", 1, "reaped %d\n", st);
    }
  }
  return NULL;
}

static int busy(int with_fork) {
  pthread_t th[busy_threads];
  busy_fork = with_fork;
  for (long t = 0; t < busy_threads; t++)
    if (pthread_create(&th[t], NULL, busy_writer, (void *)t) != 0) return 1;
  for (int t = 0; t < busy_threads; t++) pthread_join(th[t], NULL);
  return 0;
}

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
  if (what && strcmp(what, "family") == 0) {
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
  if (what && strncmp(what, "sizes ", 6) == 0) return sizes(what + 6);
  if (what && strncmp(what, "fork ", 5) == 0) return fork_child(what + 5);
  if (what && strcmp(what, "threads fork") == 0) return busy(1);
  if (what && strcmp(what, "threads crash") == 0) {
    if (busy(0)) return 1;
    for (int i = 0; i < 10; i++) dbg("rec", 1, "seq=%d\n", i);
    int *volatile bad = (int *)16;
    *bad = 1;
    return 1;
  }
  return 0;
}
