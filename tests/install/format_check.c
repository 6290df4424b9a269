/* SPDX-License-Identifier: MIT */
/* format_check.c -- checkpoints whose arguments match their format (CASE 0)
 * and, one per CASE, the mismatches that the compiler must refuse under
 * -Wformat -Werror, because dbg() carries printf's format attribute.  Built
 * as C and as C++. */
#include <monitor/dbg.h>

#include <stddef.h>

void checkpoints(int i, long l, unsigned u, const char *s, void *p) {
#if CASE == 0
  dbg("all", 1, "%d %ld %x %lx %c %s %p %02x\n", i, l, u, (unsigned long)l, i, s, p, u);
  dbg("plain", 2, "no arguments\n");
  dbg("none", 3, NULL);
#elif CASE == 1
  dbg("bad", 1, "%d\n", s); /* a string for %d */
#elif CASE == 2
  dbg("bad", 1, "%s\n", i); /* an int for %s */
#elif CASE == 3
  dbg("bad", 1, "%ld\n", i); /* an int for %ld */
#elif CASE == 4
  dbg("bad", 1, "%p\n", l); /* a long for %p */
#elif CASE == 5
  dbg("bad", 1, "%d %d\n", i); /* an argument missing */
#elif CASE == 6
  dbg("bad", 1, "%d\n", i, i); /* an argument too many */
#endif
}
