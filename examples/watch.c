/* SPDX-License-Identifier: MIT */
/* watch.c -- watch mode H: the processor stops the thread whose write changes
 * a watched word, right after the writing instruction.  A copy loop one
 * byte too long runs into the balance behind the code.  Run it, and at the
 * prompt type the address it printed:
 *   WATCH 1 <address>
 *   WATMD H
 *   GO
 * The report names the writing line and its caller; BT and DUMP work at the
 * stop.  It needs perf_event_open (Linux 5.13, perf_event_paranoid <= 2);
 * where it is refused, WATMD H says why. */
#include <monitor/dbg.h>
#include <pthread.h>
#include <stdio.h>

struct account {
  int id;
  char code[8];
  int balance;
};
static struct account acct = {1, "", 100};

__attribute__((noinline)) static void set_code(struct account *a, const char *src) {
  for (int i = 0; i <= 8 && src[i]; i++) /* one byte too many */
    a->code[i] = src[i];
}

static void *importer(void *arg) {
  (void)arg;
  set_code(&acct, "ACCT-0042");
  return NULL;
}

int main(void) {
  printf("&acct.balance = %p\n", (void *)&acct.balance);
  fflush(stdout);
  dbg_init();
  pthread_t t;
  pthread_create(&t, NULL, importer, NULL);
  pthread_join(t, NULL);
  printf("\nbalance = %d\n", acct.balance);
  return 0;
}
