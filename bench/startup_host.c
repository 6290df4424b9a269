/* SPDX-License-Identifier: MIT */
/* startup_host.c -- a program that ends as soon as main begins, for the
 * start-up rows (exec to the end of main): built once linking the monitor,
 * which it reaches but never calls, once calling dbg_init (whose prompt
 * finds standard input at its end: GO), and once without the monitor. */
#ifdef STARTUP_WITH_MONITOR
#include <monitor/dbg.h>
#endif

int main(int argc, char **argv) {
  (void)argv;
#if defined(STARTUP_CALLS_INIT)
  dbg_init();
#elif defined(STARTUP_WITH_MONITOR)
  if (argc > 99) dbg_init(); /* linked in, never called */
#endif
  return argc > 99;
}
