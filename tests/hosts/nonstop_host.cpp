// SPDX-License-Identifier: MIT
// nonstop_host.cpp -- a host for the non-stop session tests, with its
// console at the known place (DBG_CONSOLE=unix).
//   nonstop_host tick FILE: the main thread passes "net_rx" (level 2) and
//     "disk" (level 1) about every millisecond until FILE exists; beside it
//     a thread "sleeper" sleeps in nanosleep in sleeping_here() and a thread
//     "spinner" spins in spinning_here(), neither passing a checkpoint.  At
//     the end it writes "waits N", the monitor's count of waits at the
//     all-stop, and exits 0.  It writes "ready" once both threads are in
//     their functions.
//   nonstop_host sleep S: dbg_init, then sleep(S) with no checkpoint;
//     writes "left N", the seconds that sleep did not sleep.
//   nonstop_host crash: dbg_init, the threads "sleeper" and "spinner" as
//     for tick, then a SIGSEGV in crashing_here() in the main thread.
//   nonstop_host records N FILE: writes "ready", then, once FILE exists,
//     passes the checkpoint "rec" N times with no pause, writes "done" and
//     exits.
//   nonstop_host threads T N FILE: writes "ready", then, once FILE exists,
//     T threads each pass the checkpoint "t" N times with no pause
//     ("tK I": thread K's record I), then it writes "done" and exits.
//   nonstop_host held N FILE: the same, after one checkpoint "first", while
//     a thread of its own holds the monitor's lock (for at most 5 s); before
//     "done" it writes "unheld" when the N records were made while the lock
//     was held, else "waited".
#include <monitor/dbg.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "threads.h"

static std::atomic<bool> ending;
static std::atomic<int> started;  // threads in their function

extern "C" __attribute__((noinline)) void sleeping_here() {
  started++;
  while (!ending.load()) {
    timespec t = {0, 200 * 1000 * 1000};
    nanosleep(&t, nullptr);
  }
}

extern "C" __attribute__((noinline)) void spinning_here() {
  volatile unsigned long n = 0;
  started++;
  while (!ending.load(std::memory_order_relaxed)) n = n + 1;
}

static void *sleeper(void *) {
  pthread_setname_np(pthread_self(), "sleeper");
  sleeping_here();
  return nullptr;
}

static void *spinner(void *) {
  pthread_setname_np(pthread_self(), "spinner");
  spinning_here();
  return nullptr;
}

static int tick(const char *file) {
  dbg_init();
  pthread_t a, b;
  pthread_create(&a, nullptr, sleeper, nullptr);
  pthread_create(&b, nullptr, spinner, nullptr);
  timespec pause = {0, 1000 * 1000};
  while (started.load() < 2) nanosleep(&pause, nullptr);
  std::printf("ready\n");
  for (long i = 0; access(file, F_OK) != 0; i++) {
    dbg("net_rx", 2, "rx %ld", i);
    dbg("disk", 1, "block %ld", i);
    nanosleep(&pause, nullptr);
  }
  ending.store(true);
  pthread_join(a, nullptr);
  pthread_join(b, nullptr);
  std::printf("waits %lu\n", monitor::all_stop_waits());
  return 0;
}

extern "C" __attribute__((noinline)) void crashing_here(int *bad) {
  int *volatile at = bad;  // not known to the compiler: the store is made
  *at = 1;
}

static int crash() {
  dbg_init();
  pthread_t a, b;
  pthread_create(&a, nullptr, sleeper, nullptr);
  pthread_create(&b, nullptr, spinner, nullptr);
  timespec pause = {0, 1000 * 1000};
  while (started.load() < 2) nanosleep(&pause, nullptr);
  crashing_here(reinterpret_cast<int *>(16));  // not null: a sanitizer of undefined behaviour lets it fault
  return 0;
}

static void own_handler(int) {}

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  // NONSTOP_HOST_OWN=SIGUSR1: a handler of the host's own, before dbg_init.
  if (const char *own = std::getenv("NONSTOP_HOST_OWN"); own && std::string_view(own) == "SIGUSR1")
    signal(SIGUSR1, own_handler);
  if (argc == 3 && std::string_view(argv[1]) == "tick") return tick(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "crash") return crash();
  if (argc == 3 && std::string_view(argv[1]) == "sleep") {
    dbg_init();
    std::printf("sleeping\n");
    unsigned left = sleep(static_cast<unsigned>(std::atoi(argv[2])));
    std::printf("left %u\n", left);
    return 0;
  }
  if (argc == 5 && std::string_view(argv[1]) == "threads") {
    dbg_init();
    static long n;
    int threads = std::atoi(argv[2]);
    n = std::atol(argv[3]);
    std::printf("ready\n");
    timespec nap = {0, 1000 * 1000};
    while (access(argv[4], F_OK) != 0) nanosleep(&nap, nullptr);
    pthread_t t[64];
    for (long k = 0; k < threads && k < 64; k++)
      pthread_create(&t[k], nullptr, [](void *p) -> void * {
        long k = reinterpret_cast<long>(p);
        for (long i = 0; i < n; i++) dbg("t", 1, "t%ld %ld", k, i);
        return nullptr;
      }, reinterpret_cast<void *>(k));
    for (int k = 0; k < threads && k < 64; k++) pthread_join(t[k], nullptr);
    std::printf("done\n");
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "held") {
    dbg_init();
    long n = std::atol(argv[2]);
    std::printf("ready\n");
    timespec nap = {0, 1000 * 1000};
    while (access(argv[3], F_OK) != 0) nanosleep(&nap, nullptr);
    dbg("first", 1, "before the lock");  // a locked record allows the next ones without it
    std::atomic<bool> held{false}, done{false};
    pthread_t holder;
    struct holding {
      std::atomic<bool> *held, *done;
    } h = {&held, &done};
    pthread_create(&holder, nullptr, [](void *p) -> void * {
      holding &h = *static_cast<holding *>(p);
      while (!monitor::try_lock_records()) sched_yield();
      h.held->store(true);
      for (int ms = 0; ms < 5000 && !h.done->load(); ms++) usleep(1000);
      monitor::unlock_records();
      return nullptr;
    }, &h);
    while (!held.load()) sched_yield();
    for (long i = 0; i < n; i++) dbg("rec", 1, "record %ld", i);
    bool unheld = !done.load();
    done.store(true);
    pthread_join(holder, nullptr);
    std::printf("%s\ndone\n", unheld ? "unheld" : "waited");
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "records") {
    dbg_init();
    long n = std::atol(argv[2]);
    std::printf("ready\n");
    timespec nap = {0, 1000 * 1000};
    while (access(argv[3], F_OK) != 0) nanosleep(&nap, nullptr);
    for (long i = 0; i < n; i++) dbg("rec", 1, "record %ld", i);
    std::printf("done\n");
    return 0;
  }
  return 2;
}
