// SPDX-License-Identifier: MIT
// journal_host.cpp -- a host for trace mode J: 16 threads write 1,000
// records each through the dbg macro, then, at a stop, the ring is made
// small, and four records of one thread follow: one of every kind of
// conversion, one through the function
// (no call site), one with a null label (which stops, as an empty label
// matches the empty stop slots), one of two lines; a last stop ends the run.
// JOURNAL_HOST_THREADS and JOURNAL_HOST_COUNT change the sizes.
// With JOURNAL_HOST_CTOR (the path of journal_ctor.so) it is another case: a
// thread loads that object, whose constructor passes checkpoints until the
// program's first stop has been resumed; both stops are at "jmain", the
// first while the loading thread is inside the constructor.
// With JOURNAL_HOST_GATE (a file's path) it creates PATH.ready after
// dbg_init, waits until PATH is gone, and writes two records.
#include <monitor/dbg.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

static int count = 1000;

// The constructor case: set while the object's constructor is to go on.
static std::atomic<bool> in_constructor{false}, hold{true};

extern "C" int journal_host_in_constructor(void) {
  in_constructor = true;
  return hold.load();
}

static void *load(void *path) {
  if (!dlopen(static_cast<const char *>(path), RTLD_NOW)) std::printf("\n%s\n", dlerror());
  return nullptr;
}

static int constructor_case(const char *path) {
  dbg_init();
  pthread_t loader;
  pthread_create(&loader, nullptr, load, const_cast<char *>(path));
  while (!in_constructor) usleep(1000);
  dbg("jmain", 0, nullptr);  // the loader waits at its next checkpoint, inside dlopen
  hold = false;
  pthread_join(loader, nullptr);
  dbg("jmain", 0, nullptr);
  dbg("jafter", 1, "after the %s", "constructor");
  std::printf("\njournal_host done\n");
  return 0;
}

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
  if (const char *ctor = std::getenv("JOURNAL_HOST_CTOR")) return constructor_case(ctor);
  if (const char *gate = std::getenv("JOURNAL_HOST_GATE")) {
    dbg_init();
    std::string ready = std::string(gate) + ".ready";
    std::fclose(std::fopen(ready.c_str(), "w"));
    while (access(gate, F_OK) == 0) usleep(1000);
    dbg("jgone", 1, "record %d", 1);
    dbg("jgone", 1, "record %d", 2);
    std::printf("\njournal_host done\n");
    return 0;
  }
  dbg_init();
  pthread_t th[64];
  if (threads > 64) threads = 64;
  for (int t = 0; t < threads; t++)
    pthread_create(&th[t], nullptr, worker, reinterpret_cast<void *>(static_cast<std::intptr_t>(t)));
  for (int t = 0; t < threads; t++) pthread_join(th[t], nullptr);
  dbg("jstop", 0, nullptr);
  const char *volatile none = nullptr;
  dbg("jkinds", 1, "%d %s %c %p %g %s %u %.2f\n", -3, "str ing", 'x', reinterpret_cast<void *>(0x10),
      1.5, none, 7u, 0.25);
  (dbg)("jfunc", 1, "through the %s", "function");
  (dbg)(nullptr, 1, "a null label");
  dbg("jlines", 1, "first\nsecond\n");
  dbg("jstop", 0, nullptr);
  std::printf("\njournal_host done\n");
  return 0;
}
