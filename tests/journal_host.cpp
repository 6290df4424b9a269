// journal_host.cpp -- a host for trace mode J: 16 threads write 1,000
// records each through the dbg macro, then, at a stop, the ring is made
// small, and three records of one thread follow: one through the function
// (no call site), one with a null label (which stops, as an empty label
// matches the empty stop slots), one of two lines; a last stop ends the run.  JOURNAL_HOST_THREADS and JOURNAL_HOST_COUNT change the sizes.
#include <monitor/dbg.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

static int count = 1000;

static void *worker(void *arg) {
  int t = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  int tid = static_cast<int>(gettid());
  for (int i = 0; i < count; i++) dbg("jrec", 2, "thread %d record %d tid %d", t, i, tid);
  return nullptr;
}

int main() {
  const char *n = std::getenv("JOURNAL_HOST_THREADS");
  const char *c = std::getenv("JOURNAL_HOST_COUNT");
  int threads = n ? std::atoi(n) : 16;
  if (c) count = std::atoi(c);
  dbg_init();
  pthread_t th[64];
  if (threads > 64) threads = 64;
  for (int t = 0; t < threads; t++)
    pthread_create(&th[t], nullptr, worker, reinterpret_cast<void *>(static_cast<std::intptr_t>(t)));
  for (int t = 0; t < threads; t++) pthread_join(th[t], nullptr);
  dbg("jstop", 0, nullptr);
  (dbg)("jfunc", 1, "through the %s", "function");
  (dbg)(nullptr, 1, "a null label");
  dbg("jlines", 1, "first\nsecond\n");
  dbg("jstop", 0, nullptr);
  std::printf("\njournal_host done\n");
  return 0;
}
