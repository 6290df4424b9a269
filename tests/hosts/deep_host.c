/* SPDX-License-Identifier: MIT */
/* deep_host.c -- a host for BT on deep stacks: DEPTH frames (the default 10)
 * from the function that holds the checkpoint out to main, or with
 * DEEP_THREAD set out to a second thread's start function, which runs the
 * same calls.  Every frame but the outermost is one of recurse. */
#include <monitor/dbg.h>

#include <pthread.h>
#include <stdlib.h>

static volatile int sink;

__attribute__((noinline)) static int recurse(int frames) {
  if (frames > 1) {
    int r = recurse(frames - 1);
    sink = r;
    return r + 1;
  }
  dbg("deep", 0, "frames=%d\n", frames);
  return sink;
}

static int depth(void) {
  const char *d = getenv("DEPTH");
  return d ? atoi(d) : 10;
}

static void *worker(void *arg) {
  (void)arg;
  sink = recurse(depth() - 1); /* worker */
  return NULL;
}

int main(void) {
  dbg_init();
  if (getenv("DEEP_THREAD")) {
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0) return 1;
    pthread_join(t, NULL);
  } else {
    sink = recurse(depth() - 1); /* main */
  }
  return 0;
}
