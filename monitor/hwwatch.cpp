// SPDX-License-Identifier: MIT
// hwwatch.cpp -- watch mode H: each watch slot is a write watchpoint of the
// processor's (a perf_event_open breakpoint of 4 bytes) in every thread, and
// a write to it traps in the writing thread right after it, in the
// monitor's SIGTRAP handler, which hands it to the stop (checkpoint.cpp).
//
// Each thread that exists when a slot is armed gets an event of its own
// (pid = its id, found in /proc/self/task); a thread started later inherits
// the events of the thread that starts it (inherit, limited to threads by
// inherit_thread, so that a fork child gets none).  Every event sends a
// synchronous SIGTRAP to the writing thread (sigtrap) whose signal data says
// which slot and which arming it is; remove_on_exec and close-on-exec keep
// them out of an exec'd program.  Every other SIGTRAP goes on to the action
// that the host had set for it.
#include "hwwatch.h"

#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "monitor.h"
#include "settings.h"
#include "fileio.h"
#include "format.h"
#include "threads.h"

// The C library may not name it yet.
#ifndef TRAP_PERF
#define TRAP_PERF 6
#endif

namespace monitor {

// ===== The events =====

constexpr int hw_threads_most = 1024;  // threads that can have events of their own
constexpr int rescans_most = 8;        // looks for threads started while arming

// The signal data of an event: this tag, the arming's number, the slot.
constexpr unsigned long cookie_tag = 0x44424757ul;  // "DBGW"
constexpr std::uint32_t gen_mask = (1u << 30) - 1;

static unsigned long cookie(int slot, std::uint32_t gen) {
  return cookie_tag << 32 | static_cast<unsigned long>(gen) << 2 | static_cast<unsigned long>(slot);
}

struct slot_events {
  void *addr;                 // the address armed; null: the slot is off
  std::uint32_t gen;          // the arming's number, in every event's signal data
  int n;                      // threads listed
  int tid[hw_threads_most];   // the thread that each event was opened for
  int fd[hw_threads_most];    // its descriptor; -1: the thread inherited its creator's
};

static slot_events armed[3];   // what is armed now
static slot_events fresh[3];   // an arming, built beside it and then taken over
static std::uint32_t last_gen; // the number of the last arming

// A word of the monitor's own, for the probe when no slot is set.
alignas(4) static volatile std::int32_t probe_word;

static int open_event(void *addr, int tid, unsigned long data) {
  perf_event_attr a;
  std::memset(&a, 0, sizeof a);
  a.type = PERF_TYPE_BREAKPOINT;
  a.size = sizeof a;
  a.bp_type = HW_BREAKPOINT_W;
  a.bp_addr = reinterpret_cast<std::uintptr_t>(addr);
  a.bp_len = HW_BREAKPOINT_LEN_4;
  a.sample_period = 1;     // every write
  a.inherit = 1;           // threads that this one starts
  a.inherit_thread = 1;    // ... but no fork child
  a.remove_on_exec = 1;
  a.sigtrap = 1;           // a synchronous SIGTRAP in the writing thread
  a.sig_data = data;
  a.exclude_kernel = 1;    // writes by the program, not by system calls
  a.exclude_hv = 1;
  long fd = syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
  return fd < 0 ? -1 : fd_above_std(static_cast<int>(fd));
}

static void close_slot(slot_events &s) {
  for (int i = 0; i < s.n; i++)
    if (s.fd[i] >= 0) close(s.fd[i]);
  s.n = 0;
  s.addr = nullptr;
  s.gen = ++last_gen & gen_mask;  // a trap still on its way is not taken for the new one
}

// ===== The threads =====

// The ids of this process's threads, from /proc/self/task, into tids; their
// count, or -1 with errno set (E2BIG: more than `most`).
static int list_threads_now(int *tids, int most) {
  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int n = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) {
      int err = errno;
      close(dir);
      if (got < 0) {
        errno = err;
        return -1;
      }
      return n;
    }
    for (long off = 0; off < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char *name = buf + off + 19;
      off += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      if (n == most) {
        close(dir);
        errno = E2BIG;
        return -1;
      }
      tids[n++] = static_cast<int>(std::strtol(name, nullptr, 10));
    }
  }
}

static bool listed(const int *tids, int n, int tid) {
  for (int i = 0; i < n; i++)
    if (tids[i] == tid) return true;
  return false;
}

// ===== Why not =====

static int paranoid_level() {
  FILE *f = std::fopen("/proc/sys/kernel/perf_event_paranoid", "re");
  int level = -9;
  if (f) {
    if (std::fscanf(f, "%d", &level) != 1) level = -9;
    std::fclose(f);
  }
  return level;
}

static void unavailable(int err) {
  char reason[200];
  const char *text = std::strerror(err);
  switch (err) {
    case EACCES:
    case EPERM: {
      int level = paranoid_level();
      if (level > -9)
        std::snprintf(reason, sizeof reason,
                      "%s (perf_event_paranoid is %d, or a seccomp filter refuses perf_event_open)",
                      text, level);
      else
        std::snprintf(reason, sizeof reason, "%s (a seccomp filter refuses perf_event_open?)", text);
      break;
    }
    case ENOSYS:
      std::snprintf(reason, sizeof reason, "%s (the kernel has no perf_event_open)", text);
      break;
    case ENOENT:
    case ENODEV:
    case EOPNOTSUPP:
      std::snprintf(reason, sizeof reason, "%s (no hardware breakpoints in this kernel or processor)",
                    text);
      break;
    case ENOSPC:
      std::snprintf(reason, sizeof reason, "%s (the debug registers are taken: a debugger attached?)",
                    text);
      break;
    case EINVAL:
      std::snprintf(reason, sizeof reason,
                    "%s (the kernel refuses the event: synchronous traps need Linux 5.13)", text);
      break;
    case E2BIG:
      std::snprintf(reason, sizeof reason, "more than %d threads", hw_threads_most);
      break;
    default:
      std::snprintf(reason, sizeof reason, "%s", text);
      break;
  }
  std::fprintf(dbg_stream, "\nHardware watch unavailable: %s", reason);
}

// ===== Arming =====

// Opens the events of the slots in fresh that have an address, for every
// thread; false with errno set, nothing left open.
static bool build() {
  static int tids[hw_threads_most];
  int n = list_threads_now(tids, hw_threads_most);
  if (n < 0) return false;
  bool ok = true;
  int known = 0;  // threads of tids done
  for (int round = 0; ok && round <= rescans_most; round++) {
    for (; ok && known < n; known++) {
      for (int i = 0; ok && i < 3; i++) {
        slot_events &s = fresh[i];
        if (!s.addr) continue;
        int fd = open_event(s.addr, tids[known], cookie(i, s.gen));
        if (fd < 0) {
          if (errno == ESRCH) continue;  // the thread has ended meanwhile
          // A thread found on a second look was started while the events
          // were opened: it may hold its creator's already, and then the
          // debug registers that a task may have can be used up.
          if (round > 0 && errno == ENOSPC) fd = -1;
          else {
            ok = false;
            break;
          }
        }
        s.tid[s.n] = tids[known];
        s.fd[s.n++] = fd;
      }
    }
    if (!ok) break;
    // Threads started while the events were opened, by a thread that had
    // none yet, have none: look again until no new one turns up.
    static int again[hw_threads_most];
    int m = list_threads_now(again, hw_threads_most);
    if (m < 0) {
      ok = false;
      break;
    }
    bool more = false;
    for (int j = 0; j < m; j++)
      if (!listed(tids, n, again[j])) {
        if (n == hw_threads_most) {
          errno = E2BIG;
          ok = false;
          break;
        }
        tids[n++] = again[j];
        more = true;
      }
    if (!more) break;
  }
  if (ok) return true;
  int err = errno;
  for (int i = 0; i < 3; i++) close_slot(fresh[i]);
  errno = err;
  return false;
}

static void take_fresh(int i) {
  close_slot(armed[i]);
  std::memcpy(&armed[i], &fresh[i], sizeof armed[i]);
  fresh[i].n = 0;
}

// ===== Addresses the kernel takes =====

#if defined(__x86_64__)
// True when the kernel runs with five-level page tables (it clears the
// processor's la57 flag in /proc/cpuinfo when it does not use them).
static bool five_level_paging() {
  FILE *f = std::fopen("/proc/cpuinfo", "re");
  if (!f) return false;
  char word[32];     // a word of the first "flags" line, cut at 31 characters
  int len = 0;
  bool line_start = true, in_flags = false, found = false;
  for (int c; !found && (c = std::getc(f)) != EOF;) {
    if (c != ' ' && c != '\t' && c != '\n' && c != ':') {
      if (len < static_cast<int>(sizeof word) - 1) word[len++] = static_cast<char>(c);
      continue;
    }
    word[len] = '\0';
    if (len > 0) {
      if (line_start && std::strcmp(word, "flags") == 0) in_flags = true;
      else if (in_flags && std::strcmp(word, "la57") == 0) found = true;
      line_start = false;
    }
    len = 0;
    if (c == '\n') {
      if (in_flags) break;  // the first processor's flags are enough
      line_start = true;
    }
  }
  std::fclose(f);
  return found;
}
#endif

// The end of user space as the kernel's breakpoints see it: a watchpoint at
// or beyond it is a kernel one, which an event that excludes the kernel
// may not have (the kernel says only EINVAL).  x86-64 keeps the last page
// below the canonical hole out of user space.
static std::uintptr_t user_space_end() {
#if defined(__x86_64__)
  static std::atomic<std::uintptr_t> end;  // found at the first arming
  std::uintptr_t e = end.load(std::memory_order_relaxed);
  if (!e) {
    e = (five_level_paging() ? std::uintptr_t{1} << 56 : std::uintptr_t{1} << 47) - 4096;
    end.store(e, std::memory_order_relaxed);
  }
  return e;
#elif defined(__aarch64__)
  return std::uintptr_t{1} << 52;  // the widest user space the kernel gives
#else
  return ~std::uintptr_t{0} >> 1;  // the lower half
#endif
}

// True when every slot of want has an address that a write watchpoint of
// the program can have; otherwise the message for each that has not.
static bool watchable(void *const addr[3], unsigned want) {
  bool ok = true;
  for (int i = 0; i < 3; i++) {
    if (!(want >> i & 1)) continue;
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(addr[i]);
    if (a >= user_space_end() - 3) {  // the watched word's last byte too
      std::fprintf(dbg_stream, "\nHardware watch needs a user-space address: %s", atext(addr[i]).s);
      ok = false;
    } else if (a % 4 != 0) {
      std::fprintf(dbg_stream, "\nHardware watch needs an aligned address: %s", atext(addr[i]).s);
      ok = false;
    }
  }
  return ok;
}

// True when the system gives this thread a write watchpoint at all.
static bool probe() {
  int fd = open_event(const_cast<std::int32_t *>(&probe_word), 0, cookie(0, 0));
  if (fd < 0) return false;
  close(fd);
  return true;
}

static void install_handler();

// A thread has four debug registers, and an arming is built beside the
// events it replaces: arming three slots again while they are armed would
// need six.  Where that ran out, the events being replaced are closed and the
// arming is built again; where it still fails, they are armed again at their
// old addresses, so that the watches stay as they were.
static bool build_in_place(unsigned want) {
  void *old[3] = {nullptr, nullptr, nullptr};
  bool replaced = false;
  for (int i = 0; i < 3; i++)
    if ((want >> i & 1) && armed[i].addr) {
      old[i] = armed[i].addr;
      close_slot(armed[i]);
      replaced = true;
    }
  if (!replaced) {
    errno = ENOSPC;
    return false;
  }
  if (build()) return true;
  int err = errno;
  void *wanted[3];
  for (int i = 0; i < 3; i++) {
    wanted[i] = fresh[i].addr;
    fresh[i].n = 0;
    fresh[i].addr = old[i];
    fresh[i].gen = ++last_gen & gen_mask;
  }
  if (build())
    for (int i = 0; i < 3; i++)
      if (old[i]) take_fresh(i);
  for (int i = 0; i < 3; i++) fresh[i].addr = wanted[i];
  errno = err;
  return false;
}

static bool arm(unsigned want, void *const addr[3]) {
  if (!watchable(addr, want)) return false;
  bool any = false;
  for (int i = 0; i < 3; i++) {
    fresh[i].n = 0;
    fresh[i].addr = (want >> i & 1) ? addr[i] : nullptr;
    fresh[i].gen = ++last_gen & gen_mask;
    any = any || fresh[i].addr;
  }
  // Mode H with no slot set asks for one event all the same.
  bool fails = any ? !build() : want == 7 && !probe();
  if (fails && errno == ENOSPC && any) fails = !build_in_place(want);
  if (fails) {
    unavailable(errno);
    return false;
  }
  install_handler();
  for (int i = 0; i < 3; i++)
    if (want >> i & 1) take_fresh(i);
  return true;
}

bool hw_arm_all(void *const addr[3]) { return arm(7, addr); }

bool hw_arm_slot(int i, void *addr) {
  void *addrs[3] = {nullptr, nullptr, nullptr};
  addrs[i] = addr;
  return arm(1u << i, addrs);
}

void hw_disarm() {
  for (slot_events &s : armed) close_slot(s);
}

void hw_after_fork() {
  for (slot_events &s : armed) close_slot(s);
  if (dbg_mon_mode == mode_hardware) set_watch_mode(mode_off);  // published
}

// ===== The trap =====

// What a trap of ours does (checkpoint.cpp: the stop at the write).
static hw_stop_fn stop_at_trap;

void hw_init(hw_stop_fn stop) { stop_at_trap = stop; }

void *hw_trap_address(int slot, std::uint32_t gen) {
  const slot_events &s = armed[slot];
  return s.gen == gen ? s.addr : nullptr;
}

// The SIGTRAP action that was there before the monitor's: every trap that is
// not the monitor's goes to it.
static struct sigaction host_trap;
static std::atomic<bool> host_trap_set;

// The host's action for a trap that is not ours, as the kernel would take it.
static void pass_on(int sig, siginfo_t *info, void *context) {
  if (!host_trap_set.load(std::memory_order_acquire)) return;
  struct sigaction h = host_trap;
  bool info_handler = (h.sa_flags & SA_SIGINFO) != 0;
  if (!info_handler && h.sa_handler == SIG_IGN) return;
  if (!info_handler && h.sa_handler == SIG_DFL) {
    // The default action: the process ends by the signal.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return;
  }
  sigset_t mask = h.sa_mask, before;
  if (!(h.sa_flags & SA_NODEFER)) sigaddset(&mask, sig);
  pthread_sigmask(SIG_BLOCK, &mask, &before);
  if (h.sa_flags & SA_RESETHAND) {
    host_trap.sa_flags &= ~SA_SIGINFO;
    host_trap.sa_handler = SIG_DFL;
  }
  if (info_handler) h.sa_sigaction(sig, info, context);
  else h.sa_handler(sig);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The signal data of one of the monitor's events, or 0 for any other trap.
// si_perf_data is the word after si_addr (the C library's siginfo_t does
// not name it yet).
static unsigned long our_data(const siginfo_t *info) {
  unsigned long data = 0;
  if (info->si_code == TRAP_PERF)
    std::memcpy(&data, reinterpret_cast<const char *>(&info->si_addr) + sizeof(void *), sizeof data);
  return data >> 32 == cookie_tag ? data : 0;
}

// The traps that the monitor's own writes raised while this thread ran the
// handler with SIGTRAP blocked (a sanitizer's wrapper blocks every signal
// in a handler, whatever SA_NODEFER asks) are pending now, to come after
// the handler returns, somewhere in the host: they are taken here, and
// dropped.  Any other trap among them goes to the host's action.
static void take_own_traps(void *context) {
  sigset_t trap, blocked;
  sigemptyset(&trap);
  sigaddset(&trap, SIGTRAP);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || !sigismember(&blocked, SIGTRAP)) return;
  siginfo_t info;
  timespec now = {0, 0};
  while (sigtimedwait(&trap, &info, &now) == SIGTRAP)
    if (!our_data(&info)) pass_on(SIGTRAP, &info, context);
}

static void on_trap(int sig, siginfo_t *info, void *context) {
  unsigned long data = our_data(info);
  if (!data) {
    pass_on(sig, info, context);
    return;
  }
  // A write by the monitor itself, or any trap while this thread is inside
  // it (holding its lock or its prompt), is not reported: nothing here may
  // wait for what the thread itself holds.
  if (in_monitor() || !stop_at_trap) return;
  errno_keeper keep;
  stop_at_trap(static_cast<int>(data & 3), static_cast<std::uint32_t>(data >> 2) & gen_mask, context);
  take_own_traps(context);
}

// Puts the monitor's handler in place, unless it is there: the action it
// replaces is kept for the traps that are not the monitor's.  SA_NODEFER, so
// that a write made by the monitor at the prompt that a trap opened comes
// at once, and is dropped, rather than pending until the prompt closes.
static void install_handler() {
  struct sigaction now;
  if (sigaction(SIGTRAP, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_trap) return;
  host_trap_set.store(false, std::memory_order_release);
  host_trap = now;
  host_trap_set.store(true, std::memory_order_release);
  struct sigaction sa = {};
  sa.sa_sigaction = on_trap;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTRAP, &sa, nullptr);
}

}  // namespace monitor
