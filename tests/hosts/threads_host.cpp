// SPDX-License-Identifier: MIT
// threads_host.cpp -- a host whose worker threads pass checkpoints at once,
// for the end-to-end thread tests.  THREADS_HOST_CASE picks what they do;
// THREADS_HOST_N (threads) and THREADS_HOST_COUNT (checkpoints per thread)
// set the sizes (the late case's threads are its own).  Before dbg_init each worker writes "\nworker NAME TID".
#include <monitor/dbg.h>

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static int threads = 16;
static int count = 1;
static const char *which = "records";
static pthread_barrier_t start_line;
static volatile int watched;  // the value that the watch case changes once
static std::atomic<int> handler_calls;

static int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

static void *worker(void *arg) {
  int t = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char name[16];
  std::snprintf(name, sizeof name, "w%02d", t);
  pthread_setname_np(pthread_self(), name);
  std::printf("\nworker %s %d", name, static_cast<int>(gettid()));
  std::fflush(stdout);
  pthread_barrier_wait(&start_line);  // everyone named before anyone stops
  if (std::strcmp(which, "records") == 0 || std::strcmp(which, "ring") == 0) {
    for (int i = 0; i < count; i++) dbg("rec", 0, "t%d i%d", t, i);
  } else if (std::strcmp(which, "wide") == 0) {
    // Every fourth record's field is wider than a record kept for mode B's
    // file may have: that one goes the locked way.
    for (int i = 0; i < count; i++) {
      if (i % 4 == 0) dbg("rec", 0, "t%d i%1001d", t, i);
      else dbg("rec", 0, "t%d i%d", t, i);
    }
  } else if (std::strcmp(which, "stops") == 0) {
    dbg("hit", 0, nullptr);
  } else if (std::strcmp(which, "points") == 0) {
    // Every checkpoint is a stop point and a trace point.
    for (int i = 0; i < count; i++) dbg("pt", 0, "t%d i%d", t, i);
  } else if (std::strcmp(which, "watch") == 0) {
    if (t == 0) watched = 1;
    pthread_barrier_wait(&start_line);  // the change is made before any check
    for (int i = 0; i < count; i++) dbg("quiet", 9, nullptr);
  }
  return nullptr;
}

// A checkpoint from a signal handler: it returns at once whenever the
// interrupted thread was inside the monitor.
static void on_alarm(int) {
  handler_calls++;
  dbg("sig", 0, "handler");
}

static void signal_case() {
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval every = {{0, 50}, {0, 50}};
  setitimer(ITIMER_REAL, &every, nullptr);
  for (int i = 0; i < count; i++) dbg("rec", 0, "i%d", i);
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  std::fprintf(stderr, "handler calls: %d\n", handler_calls.load());
}

// The "late" case: 62 threads that each record once and stay ("hold"),
// which with a thread "t0" that records and ends take every thread buffer
// there is; t0 then records again from a destructor of its own, one that
// runs after the monitor's (its key made after dbg_init), while a thread
// "t1" started then records too: t0's ended buffer is the only one that t1
// can take, and the two never write one buffer at once.
static pthread_key_t late_key;
static pthread_barrier_t late_line;  // t0's destructor and t1
static std::atomic<int> holding;
static std::atomic<bool> let_go;

static void *holder(void *) {
  dbg("hold", 0, "h");
  holding++;
  while (!let_go.load()) usleep(1000);
  return nullptr;
}

static void late_records(void *) {
  pthread_barrier_wait(&late_line);
  for (int i = 1; i < count; i++) dbg("rec", 0, "t0 i%d", i);
}

static void *late_first(void *) {
  dbg("rec", 0, "t0 i%d", 0);
  pthread_setspecific(late_key, &late_key);
  return nullptr;
}

static void *late_second(void *) {
  pthread_barrier_wait(&late_line);
  for (int i = 0; i < count; i++) dbg("rec", 0, "t1 i%d", i);
  return nullptr;
}

static void late_case() {
  pthread_key_create(&late_key, late_records);
  pthread_barrier_init(&late_line, nullptr, 2);
  pthread_t holders[62], first, second;
  for (pthread_t &h : holders) pthread_create(&h, nullptr, holder, nullptr);
  while (holding.load() < 62) usleep(1000);
  pthread_create(&second, nullptr, late_second, nullptr);
  pthread_create(&first, nullptr, late_first, nullptr);
  pthread_join(first, nullptr);
  pthread_join(second, nullptr);
  let_go = true;
  for (pthread_t &h : holders) pthread_join(h, nullptr);
  dbg("end", 0, nullptr);
}

int main() {
  threads = env_int("THREADS_HOST_N", threads);
  count = env_int("THREADS_HOST_COUNT", count);
  if (const char *c = std::getenv("THREADS_HOST_CASE")) which = c;
  std::printf("\nwatched %p", static_cast<const void *>(const_cast<int *>(&watched)));
  std::fflush(stdout);
  dbg_init();
  if (std::strcmp(which, "signal") == 0) {
    signal_case();
    return 0;
  }
  if (std::strcmp(which, "late") == 0) {
    late_case();
    std::printf("\ndone");
    return 0;
  }
  pthread_t ids[64];
  if (threads > 64) threads = 64;
  pthread_barrier_init(&start_line, nullptr, static_cast<unsigned>(threads));
  for (int t = 0; t < threads; t++)
    pthread_create(&ids[t], nullptr, worker, reinterpret_cast<void *>(static_cast<std::intptr_t>(t)));
  for (int t = 0; t < threads; t++) pthread_join(ids[t], nullptr);
  if (std::strcmp(which, "ring") == 0 || std::strcmp(which, "wide") == 0)
    dbg("end", 0, nullptr);  // every worker has ended
  std::printf("\ndone");
  return 0;
}
