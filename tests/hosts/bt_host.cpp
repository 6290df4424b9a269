// SPDX-License-Identifier: MIT
// bt_host.cpp -- a host for BT, built twice: at -O3 (bt_host_o3), where the
// function holding the checkpoint is inlined into its caller, and without
// frame pointers (bt_host_nofp), where STACK cannot walk.  With BT_HOST_THREAD
// set in the environment the same calls run in a second thread; with
// BT_HOST_FLAT main holds the checkpoint itself, through the inlined relax.
#include <monitor/dbg.h>

#include <pthread.h>

#include <cstdlib>

static volatile int sink;

// Inlined wherever it is called.
static inline __attribute__((always_inline)) void relax(int i) {
  sink = i;
  dbg("bt_stop", 0, "i=%d\n", i);
  sink = i + 1;
}

__attribute__((noinline)) static void inner(int i) {
  relax(i);
  sink = sink * 3;
}

__attribute__((noinline)) static void outer(int i) {
  inner(i + 1);
  sink = sink + 5;
}

static void *worker(void *) {
  outer(10);
  sink = sink - 1;
  return nullptr;
}

int main() {
  dbg_init();
  if (std::getenv("BT_HOST_FLAT")) {
    relax(100);  // inlined into main itself
  } else if (std::getenv("BT_HOST_THREAD")) {
    pthread_t t;
    if (pthread_create(&t, nullptr, worker, nullptr) != 0) return 1;
    pthread_join(t, nullptr);
  } else {
    outer(1);
  }
  return sink == 0;
}
