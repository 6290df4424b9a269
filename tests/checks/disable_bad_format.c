/* SPDX-License-Identifier: MIT */
/* disable_bad_format.c -- a checkpoint whose argument does not fit its
 * format: the compiler must warn even with MONITOR_DISABLE. */
#include <monitor/dbg.h>

void bad(int n) { dbg("bad", 1, "%s\n", n); }
