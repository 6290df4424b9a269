// SPDX-License-Identifier: MIT
// pre_init_host.cpp -- a host that calls the monitor before dbg_init (all of
// which must do nothing and write nothing), then starts it and runs one
// checkpoint.
#include <monitor/dbg.h>

#include <cstdio>

int main() {
  dbg("", 0, "before\n");  // would stop and write, and divide by granularity 0
  dbg(nullptr, 0, nullptr);
  dbg("u", -5, "u=%d\n", 1);
  dbg_quit();
  int out = dbg_out('!');
  int chk = stk_chk();
  lcl_dmp(3);
  char label[] = "u";
  int on = dbg_on("", 0) + dbg_on("u", -5) + dbg_on(label, 0);  // every one 0
  std::printf("before: out=%d chk=%d on=%d", out, chk, on);
  dbg_init();
  dbg("", 0, "after\n");
  std::printf("\nend\n");
  return 0;
}
