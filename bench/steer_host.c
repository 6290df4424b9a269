/* SPDX-License-Identifier: MIT */
/* steer_host.c -- a service for bench/steer.sh: four threads, each passing
   checkpoints in a loop ("net_rx" at level 2, "net_tx" at level 4, "disk" at
   level 1) with a millisecond's pause per turn, until the process is ended.
   Its console is a socket at the known place (DBG_CONSOLE=unix). */
#include <monitor/dbg.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

static void *worker(void *arg) {
  long id = (long)arg;
  struct timespec pause = {0, 1000000};
  for (long i = 0;; i++) {
    dbg("net_rx", 2, "thread %ld packet %ld", id, i);
    dbg("net_tx", 4, "thread %ld packet %ld", id, i);
    dbg("disk", 1, "thread %ld block %ld", id, i);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

int main(void) {
  pthread_t t[4];
  dbg_init();
  for (long i = 0; i < 4; i++) pthread_create(&t[i], NULL, worker, (void *)i);
  for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
  return 0;
}
