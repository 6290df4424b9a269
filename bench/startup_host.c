/* SPDX-License-Identifier: MIT */
/* startup_host.c -- a program that ends as soon as main begins, for the
 * start-up rows (exec to the end of main): built once linking the monitor,
 * which it reaches but never calls, and once without it. */
#ifdef STARTUP_WITH_MONITOR
#include <monitor/dbg.h>
#endif

int main(int argc, char **argv) {
  (void)argv;
#ifdef STARTUP_WITH_MONITOR
  if (argc > 99) dbg_init(); /* linked in, never called */
#endif
  return argc > 99;
}
