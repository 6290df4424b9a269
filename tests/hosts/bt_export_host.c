/* SPDX-License-Identifier: MIT */
/* bt_export_host.c -- a host for BT without libdw: its functions are
 * exported (it is linked with -rdynamic), so that the dynamic symbol table
 * names them.  With BT_EXPORT_THREAD set the same calls run in a second
 * thread, started by bt_export_worker. */
#include <monitor/dbg.h>

#include <pthread.h>
#include <stdlib.h>

volatile int bt_export_sink;

__attribute__((noinline)) void bt_export_inner(int i) {
  dbg("bt_stop", 0, "i=%d\n", i);
  bt_export_sink = i;
}

__attribute__((noinline)) void bt_export_outer(int i) {
  bt_export_inner(i + 1);
  bt_export_sink++;
}

void *bt_export_worker(void *arg) {
  (void)arg;
  bt_export_outer(10);
  bt_export_sink--;
  return NULL;
}

int main(void) {
  dbg_init();
  if (getenv("BT_EXPORT_THREAD")) {
    pthread_t t;
    if (pthread_create(&t, NULL, bt_export_worker, NULL) != 0) return 1;
    pthread_join(t, NULL);
  } else {
    bt_export_outer(1);
  }
  return 0;
}
