// SPDX-License-Identifier: MIT
// fleet_host.cpp -- one monitored process of `make fleet`: a service that
// passes a checkpoint every 2 ms while it waits (where an operator breaks
// in, with DBG_CONSOLE=unix), and on SIGUSR1 writes 1,000 records at level 2
// and ends.  Each record names the machine (its host name), the process, the
// record's number and the thread.  FLEET_HOST_RECORDS changes the count.
#include <monitor/dbg.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static volatile sig_atomic_t go;

static void on_usr1(int) { go = 1; }

int main() {
  const char *n = std::getenv("FLEET_HOST_RECORDS");
  int records = n ? std::atoi(n) : 1000;
  struct sigaction sa = {};
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, nullptr);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  int pid = static_cast<int>(getpid());
  dbg_init();
  while (!go) {
    dbg("fleet_idle", 9, nullptr);
    usleep(2000);
  }
  int tid = static_cast<int>(gettid());
  for (int i = 0; i < records; i++)
    dbg("fleet", 2, "machine %s process %d record %d tid %d", host, pid, i, tid);
  std::printf("fleet_host %d: %d records\n", pid, records);
  return 0;
}
