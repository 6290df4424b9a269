/* SPDX-License-Identifier: MIT */
/* ctor_plugin.c -- a shared object whose constructor makes checkpoints until
 * the host says it has passed its own stop: loaded by a second thread of
 * ctor_host.c with dlopen, it waits at the all-stop inside dlopen, holding
 * the dynamic loader's lock.  The monitor is the host's (it exports it). */
#include <monitor/dbg.h>

#include <unistd.h>

extern int host_resumed; /* the host's: set once its stop has closed */

__attribute__((noinline)) static void wait_in_constructor(void) {
  while (!__atomic_load_n(&host_resumed, __ATOMIC_ACQUIRE)) {
    dbg("in_ctor", 1, "waiting\n");
    usleep(1000);
  }
}

__attribute__((constructor)) static void plugin_start(void) { wait_in_constructor(); }

__attribute__((visibility("default"))) int ctor_plugin_loaded(void) { return 1; }
