/* SPDX-License-Identifier: MIT */
/* journal_ctor.c -- a shared object whose constructor passes checkpoints of
 * the program that loads it (journal_host, built with its symbols exported)
 * until the program lets it go: a thread inside dlopen, holding the dynamic
 * loader's lock, while another thread's prompt is open. */
#define MONITOR_NO_SITES
#include <monitor/dbg.h>

#include <unistd.h>

extern int journal_host_in_constructor(void);

__attribute__((constructor)) static void held(void) {
  while (journal_host_in_constructor()) {
    dbg("jctor", 9, 0);
    usleep(1000);
  }
}
