/* SPDX-License-Identifier: MIT */
/* crash.c -- the crash report.  Run it as
 *   DBG_FAULT=report ./crash < /dev/null
 * and it dies by SIGSEGV after the report: the faulting address, the last
 * trace records and the backtrace with its lines (DBG_FAULT=prompt opens the
 * prompt first, to DUMP and BT at the crash). */
#include <monitor/dbg.h>
#include <stdio.h>

struct config {
  const char *name;
};

__attribute__((noinline)) static const char *name_of(const struct config *c) {
  const struct config *volatile seen = c; /* read here, in this frame */
  return seen->name;                      /* c is null */
}

int main(void) {
  struct config *volatile missing = NULL; /* read at run time, not folded */
  dbg_init();
  dbg("lookup", 1, "looking up the name of %p\n", (void *)missing);
  printf("name: %s\n", name_of(missing));
  return 0;
}
