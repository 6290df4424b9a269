/* SPDX-License-Identifier: MIT */
/* bt_threads_host.c -- a host for BT n and BT *: eight workers (or
 * BT_THREADS of them), named work-0 ... work-7 (work-<k>), each passing a
 * checkpoint in a function of its own (work_0 ... work_7; work_<k % 8>)
 * until main has passed its stop, main_stop. */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int resumed; /* main has passed its stop */

#define WORK(k) \
  __attribute__((noinline)) static void work_##k(void) { dbg("work", 1, "k=%d\n", k); }
WORK(0)
WORK(1)
WORK(2)
WORK(3)
WORK(4)
WORK(5)
WORK(6)
WORK(7)

typedef void (*work_fn)(void);
static work_fn const works[8] = {work_0, work_1, work_2, work_3, work_4, work_5, work_6, work_7};

static void *worker(void *arg) {
  int k = (int)(long)arg;
  char name[16];
  snprintf(name, sizeof name, "work-%d", k);
  pthread_setname_np(pthread_self(), name);
  while (!__atomic_load_n(&resumed, __ATOMIC_ACQUIRE)) {
    works[k % 8]();
    usleep(1000);
  }
  return NULL;
}

__attribute__((noinline)) static void main_stop(void) { dbg("main_stop", 0, "main\n"); }

int main(void) {
  static pthread_t t[1000];
  const char *count = getenv("BT_THREADS");
  long n = count ? atol(count) : 8, k;
  if (n < 1 || n > 1000) return 1;
  dbg_init();
  for (k = 0; k < n; k++) {
    /* Small stacks: hundreds of threads in little memory. */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    if (pthread_create(&t[k], &attr, worker, (void *)k) != 0) return 1;
    pthread_attr_destroy(&attr);
  }
  main_stop();
  __atomic_store_n(&resumed, 1, __ATOMIC_RELEASE);
  for (k = 0; k < n; k++) pthread_join(t[k], NULL);
  printf("\nhost: done\n");
  return 0;
}
