/* SPDX-License-Identifier: MIT */
/* steer_host.c -- a service for bench/steer.sh: four threads, each passing
   checkpoints in a loop ("net_rx" at level 2, "net_tx" at level 4, "disk" at
   level 1) with a millisecond's pause per turn, until the process is ended.
   Its console is a socket at the known place (DBG_CONSOLE=unix).  Each
   thread times its checkpoints: the longest one since the last look is the
   longest pause the monitor gave any of its threads.  On SIGUSR1 it writes
   that time in nanoseconds into $STEER_OUT/PID and starts over. */
#include <monitor/dbg.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static _Atomic long longest_ns;

static long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void note(long took) {
  long seen = atomic_load_explicit(&longest_ns, memory_order_relaxed);
  while (took > seen && !atomic_compare_exchange_weak(&longest_ns, &seen, took)) {
  }
}

static void *worker(void *arg) {
  long id = (long)arg;
  struct timespec pause = {0, 1000000};
  for (long i = 0;; i++) {
    long start = now_ns();
    dbg("net_rx", 2, "thread %ld packet %ld", id, i);
    dbg("net_tx", 4, "thread %ld packet %ld", id, i);
    dbg("disk", 1, "thread %ld block %ld", id, i);
    note(now_ns() - start);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void *reporter(void *arg) {
  sigset_t *set = arg;
  const char *dir = getenv("STEER_OUT");
  for (;;) {
    int sig;
    if (sigwait(set, &sig) != 0) continue;
    long seen = atomic_exchange(&longest_ns, 0);
    if (!dir) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%ld", dir, (long)getpid());
    FILE *f = fopen(path, "w");
    if (!f) continue;
    fprintf(f, "%ld\n", seen);
    fclose(f);
  }
  return NULL;
}

int main(void) {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, NULL);  /* every thread: the reporter takes it */
  pthread_t t[4], r;
  dbg_init();
  pthread_create(&r, NULL, reporter, &set);
  for (long i = 0; i < 4; i++) pthread_create(&t[i], NULL, worker, (void *)i);
  for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
  return 0;
}
