/* SPDX-License-Identifier: MIT */
/* header_host.c -- a host that uses every call of <monitor/dbg.h>, compiled
 * as C and as C++ in several standards under every warning a project may
 * use, with -Werror (tests/CMakeLists.txt). */
#include <monitor/dbg.h>

static char name[16] = "buffer";

int host_run(int n);
int main(void);

int host_run(int n) {
  int i, sum = 0;
  dbg_init();
  for (i = 0; i < n; i++) {
    sum += i;
    dbg("header_host", 2, "i=%d sum=%d\n", i, sum);
    dbg(name, i, "i=%d\n", i);
    dbg("header_level", i, (const char *)0);
    if (dbg_on("header_on", i) || dbg_on(name, 2)) sum++;
  }
  (dbg)("function", 1, "%d\n", n);
  lcl_dmp(1);
  sum += stk_chk() + dbg_out('\n');
  dbg_quit();
  return sum;
}

int main(void) { return host_run(3) == 0 ? 1 : 0; }
