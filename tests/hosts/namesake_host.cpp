// SPDX-License-Identifier: MIT
// namesake_host.cpp -- a C++ host that defines functions and variables of
// its own under names the monitor uses inside itself (watch, status,
// trc_name, dbg_count, synerr), and uses them beside the monitor.
#include <monitor/dbg.h>

#include <cstdio>

char trc_name[16] = "host's own";
int dbg_count = 41;

int watch() { return dbg_count + 1; }
const char *status() { return trc_name; }
void synerr() { std::printf("\nhost synerr"); }

int main() {
  dbg_init();
  dbg("namesake", 1, "watch=%d status=%s", watch(), status());
  synerr();
  std::printf("\nhost done %d\n", dbg_count);
  return 0;
}
