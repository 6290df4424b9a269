// SPDX-License-Identifier: MIT
// hwwatch_host.cpp -- a host for watch mode H: threads that write a watched
// variable, for the end-to-end tests (hwwatch_test.cpp).  HWWATCH_CASE picks
// what they do; each thread writes "\nthread NAME TID" before it writes.
// Before dbg_init the host writes the addresses the tests watch.
#include <monitor/dbg.h>

#include <dirent.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// dbg_old1 is a word that the monitor itself writes; dbg_level one next to it.
#include "settings.h"

alignas(4) static volatile int watched;       // the variable under watch
alignas(8) static volatile char bytes[8];     // bytes + 1: an address not a multiple of 4
alignas(4) static volatile int mine;          // watched by the host's own perf event
static const char *which = "func";
static pthread_mutex_t turn = PTHREAD_MUTEX_INITIALIZER;
static int counter;

// The write that the reports name: its line holds the marker.
__attribute__((noinline)) static void corrupt(int v) {
  watched = v;  // HWWATCH-WRITE
}
__attribute__((noinline)) static void relax(int v) {
  corrupt(v);
  asm volatile("");
}
__attribute__((noinline)) static void update(int v) {
  relax(v);
  asm volatile("");
}

static void announce(const char *name) {
  pthread_setname_np(pthread_self(), name);
  std::printf("\nthread %s %d", name, static_cast<int>(gettid()));
  std::fflush(stdout);
}

// The monitor's (and anyone's) perf events open in this process.
static int perf_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = readdir(d)) {
    char link[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t m = readlink(path.c_str(), link, sizeof link - 1);
    if (m > 0) {
      link[m] = '\0';
      n += std::strstr(link, "perf_event") != nullptr;
    }
  }
  closedir(d);
  return n;
}

// ===== A host's own SIGTRAP handler =====

static std::atomic<int> traps_raised, traps_int3, traps_own, traps_other;

static void host_trap(int, siginfo_t *info, void *) {
  unsigned long data = 0;
  if (info->si_code == 6)  // TRAP_PERF: si_perf_data follows si_addr
    std::memcpy(&data, reinterpret_cast<char *>(&info->si_addr) + sizeof(void *), sizeof data);
  if (info->si_code == SI_TKILL || info->si_code == SI_USER) traps_raised++;
  else if (info->si_code == SI_KERNEL) traps_int3++;
  else if (info->si_code == 6 && data == 0x5eed) traps_own++;
  else traps_other++;
}

static void install_host_trap() {
  struct sigaction sa = {};
  sa.sa_sigaction = host_trap;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &sa, nullptr);
}

// The host's own watchpoint on `mine`, with signal data of its own.
static int own_event() {
  perf_event_attr a;
  std::memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_BREAKPOINT;
  a.size = sizeof a;
  a.bp_type = HW_BREAKPOINT_W;
  a.bp_addr = reinterpret_cast<std::uintptr_t>(&mine);
  a.bp_len = HW_BREAKPOINT_LEN_4;
  a.sample_period = 1;
  a.remove_on_exec = 1;
  a.sigtrap = 1;
  a.sig_data = 0x5eed;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// ===== The cases =====

static int go_pipe[2];  // a thread started before dbg_init waits for a byte here

static void wait_for_go() {
  char c;
  while (read(go_pipe[0], &c, 1) < 0) {
  }
}

static void release(int n) {
  for (int i = 0; i < n; i++) (void)!write(go_pipe[1], "g", 1);
}

// func: a thread that exists before WATMD H changes the variable once, in a
// function of its own, then writes the same value again.
static void *func_writer(void *) {
  announce("writer");
  wait_for_go();
  update(42);
  corrupt(42);
  return nullptr;
}

// later: threads started after WATMD H, by the main thread and by one of
// those, each change the variable.
static void *second(void *) {
  announce("second");
  corrupt(7);
  return nullptr;
}

static void *first(void *) {
  announce("first");
  pthread_t t;
  pthread_create(&t, nullptr, second, nullptr);
  pthread_join(t, nullptr);
  corrupt(8);
  return nullptr;
}

// many: 250 changes from each of 4 threads, taking turns, each followed by
// a write of the same value.
static void many_writes() {
  for (int i = 0; i < 250; i++) {
    pthread_mutex_lock(&turn);
    corrupt(++counter);
    watched = watched;
    pthread_mutex_unlock(&turn);
  }
}

static void *many_early(void *arg) {
  announce(static_cast<const char *>(arg));
  wait_for_go();
  many_writes();
  return nullptr;
}

static void *many_late(void *arg) {
  announce(static_cast<const char *>(arg));
  many_writes();
  return nullptr;
}

// self: dbg_quit from a thread, while a watchpoint covers the monitor's own
// level, which it writes under its lock.
static void *quitter(void *) {
  announce("quitter");
  dbg_quit();
  return nullptr;
}

int main() {
  if (const char *c = std::getenv("HWWATCH_CASE")) which = c;
  if (std::strcmp(which, "exec-ed") == 0) {
    // The program that the exec case runs: what it has of the events.
    std::printf("\nafter exec, perf events %d", perf_fds());
    return 0;
  }
  std::printf("\nwatched %p\nunaligned %p\nold1 %p\nlevel %p", const_cast<int *>(&watched),
              const_cast<char *>(bytes + 1), const_cast<std::int32_t *>(&monitor::dbg_old1),
              reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(&monitor::dbg_level) & ~std::uintptr_t{3}));
  std::fflush(stdout);
  if (pipe(go_pipe) != 0) return 2;
  const std::string w = which;
  if (w == "chain") install_host_trap();
  pthread_t early[2];
  int n_early = 0;
  if (w == "func") pthread_create(&early[n_early++], nullptr, func_writer, nullptr);
  if (w == "many") {
    pthread_create(&early[n_early++], nullptr, many_early, const_cast<char *>("early-1"));
    pthread_create(&early[n_early++], nullptr, many_early, const_cast<char *>("early-2"));
  }
  usleep(20000);  // the early threads are there, and named, before the prompt
  dbg_init();
  if (w == "func" || w == "many") release(n_early);
  if (w == "many") {
    pthread_t late[2];
    pthread_create(&late[0], nullptr, many_late, const_cast<char *>("late-1"));
    pthread_create(&late[1], nullptr, many_late, const_cast<char *>("late-2"));
    for (pthread_t t : late) pthread_join(t, nullptr);
  }
  for (int i = 0; i < n_early; i++) pthread_join(early[i], nullptr);
  if (w == "later") {
    pthread_t t;
    pthread_create(&t, nullptr, first, nullptr);
    pthread_join(t, nullptr);
    corrupt(9);
  } else if (w == "off") {
    // The host's handler in place of any: a trap left behind would count.
    install_host_trap();
    for (int i = 0; i < 1000; i++) corrupt(i + 1);
    std::printf("\ntraps %d\nperf events %d", traps_raised + traps_int3 + traps_own + traps_other,
                perf_fds());
  } else if (w == "chain") {
    int fd = own_event();
    if (fd < 0) std::printf("\nown event: %s", std::strerror(errno));
    for (int i = 0; i < 10; i++) {
      raise(SIGTRAP);
#if defined(__x86_64__) || defined(__i386__)
      asm volatile("int3");
#else
      traps_int3++;
#endif
      mine = i + 1;
      corrupt(i + 1);
    }
    std::printf("\nraised %d int3 %d own %d other %d", traps_raised.load(), traps_int3.load(),
                traps_own.load(), traps_other.load());
  } else if (w == "self") {
    corrupt(5);
    pthread_t t;
    pthread_create(&t, nullptr, quitter, nullptr);
    pthread_join(t, nullptr);
    std::printf("\nquit, perf events %d", perf_fds());
  } else if (w == "exec") {
    std::fflush(stdout);
    setenv("HWWATCH_CASE", "exec-ed", 1);
    execl("/proc/self/exe", "hwwatch_host", static_cast<char *>(nullptr));
    std::printf("\nexec: %s", std::strerror(errno));
  } else if (w == "fork") {
    pid_t pid = fork();
    if (pid == 0) {
      install_host_trap();
      for (int i = 0; i < 100; i++) corrupt(i + 100);
      std::printf("\nchild traps %d, perf events %d", traps_other.load(), perf_fds());
      std::fflush(stdout);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    corrupt(1);
  }
  std::printf("\ndone");
  return 0;
}
