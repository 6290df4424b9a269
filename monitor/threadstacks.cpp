// SPDX-License-Identifier: MIT
// threadstacks.cpp -- the stacks of the host's threads while they run (BT,
// BT n and BT * in a non-stop session, and the threads not held at a stop):
// a thread that waits in a system call is read where it stands, from what
// the kernel tells of it (/proc/self/task/TID/syscall), and never
// interrupted; a thread that runs is sent one real-time signal, whose
// handler copies its registers and the top of its stack into a slot made
// beforehand.  The frames are then unwound from that copy by the listening
// (or prompt's) thread, through reads that cannot fault.
#include "threadstacks.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "backtrace.h"
#include "monitor.h"
#include "saferead.h"
#include "threads.h"

namespace monitor {

// ===== The signal =====

static int bt_signal;             // DBG_BT_SIGNAL; 0: none
static char bt_signal_name[24];   // as the operator wrote it, for the message
static bool handler_installed;    // dbg_init put the handler in place

constexpr std::size_t stack_copy_max = 64 * 1024;
constexpr int slots_most = 64;  // threads asked at once; more wait for the next round
constexpr long answer_wait_ms = 200;  // for all the threads of one BT together

// A slot's word: the round it belongs to, and its phase.
enum : unsigned { slot_free = 0, slot_asked = 1, slot_writing = 2, slot_done = 3 };

struct capture_slot {
  std::atomic<unsigned> word;  // round << 2 | phase
  std::atomic<int> tid;        // the thread asked
  register_set regs;
  std::size_t len;             // bytes of the stack copied, from regs.sp
  unsigned char stack[stack_copy_max];
};

static std::atomic<capture_slot *> slot_map;  // mapped at the first BT of running threads
static capture_slot *slots;  // the same, for the thread that asks
static unsigned round_no;    // the listening (or prompt's) thread's, one BT at a time

// The signal's handler: only what is async-signal-safe.  It answers a slot
// of this round addressed to this thread, and nothing else.
static void on_bt_signal(int, siginfo_t *info, void *context) {
  int saved = errno;
  capture_slot *all = slot_map.load(std::memory_order_acquire);
  int k = info->si_value.sival_int & 0xff;
  unsigned round = static_cast<unsigned>(info->si_value.sival_int) >> 8;
  if (info->si_code == SI_QUEUE && info->si_pid == getpid() && all && k < slots_most) {
    capture_slot &s = all[k];
    unsigned want = (round << 2) | slot_asked;
    if (s.tid.load(std::memory_order_acquire) == static_cast<int>(syscall(SYS_gettid)) &&
        s.word.compare_exchange_strong(want, (round << 2) | slot_writing,
                                       std::memory_order_acq_rel)) {
      const ucontext_t *uc = static_cast<const ucontext_t *>(context);
      register_set r = {};
#if defined(__x86_64__)
      r.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
      r.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
      r.fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
      r.pc = uc->uc_mcontext.pc;
      r.sp = uc->uc_mcontext.sp;
      r.fp = uc->uc_mcontext.regs[29];
      r.lr = uc->uc_mcontext.regs[30];
#endif
      r.fp_known = true;
      unwind_regs_from_context(context, &r.full);
      s.regs = r;
      // The stack through the kernel, which stops at the first byte that
      // cannot be read instead of faulting.
      iovec local = {s.stack, stack_copy_max};
      iovec remote = {reinterpret_cast<void *>(r.sp), stack_copy_max};
      long got = syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0);
      if (got < 0) {  // a partial read: page by page up to the first hole
        got = 0;
        for (std::size_t page = 4096 - (r.sp & 4095); got < static_cast<long>(stack_copy_max);) {
          std::size_t n = page < stack_copy_max - got ? page : stack_copy_max - got;
          iovec l = {s.stack + got, n}, rm = {reinterpret_cast<void *>(r.sp + got), n};
          if (syscall(SYS_process_vm_readv, getpid(), &l, 1, &rm, 1, 0) != static_cast<long>(n))
            break;
          got += static_cast<long>(n);
          page = 4096;
        }
      }
      s.len = static_cast<std::size_t>(got);
      s.word.store((round << 2) | slot_done, std::memory_order_release);
    }
  }
  errno = saved;
}

// "SIGRTMAX-1", "RTMIN+2", "SIGUSR2", "40": the signal, or 0.
static int signal_of(const char *text) {
  const char *p = std::strncmp(text, "SIG", 3) == 0 ? text + 3 : text;
  char *end;
  if (*p >= '0' && *p <= '9') {
    long n = std::strtol(p, &end, 10);
    return *end || n < 1 || n >= NSIG ? 0 : static_cast<int>(n);
  }
  if (std::strcmp(p, "USR1") == 0) return SIGUSR1;
  if (std::strcmp(p, "USR2") == 0) return SIGUSR2;
  int base = std::strncmp(p, "RTMIN", 5) == 0 ? SIGRTMIN : std::strncmp(p, "RTMAX", 5) == 0 ? SIGRTMAX : 0;
  if (!base) return 0;
  p += 5;
  long off = 0;
  if (*p) {
    if (*p != '+' && *p != '-') return 0;
    off = std::strtol(p, &end, 10);
    if (*end || end == p + 1) return 0;
  }
  long sig = base + off;
  return sig < SIGRTMIN || sig > SIGRTMAX ? 0 : static_cast<int>(sig);
}

void thread_stacks_init() {
  if (handler_installed) return;
  const char *value = std::getenv("DBG_BT_SIGNAL");
  const char *name = value && *value ? value : "SIGRTMAX-1";
  bt_signal = signal_of(name);
  if (!bt_signal) {
    std::fprintf(stderr, "monitor: unknown signal %s in DBG_BT_SIGNAL\n", name);
    return;
  }
  std::snprintf(bt_signal_name, sizeof bt_signal_name, "%s", name);
  // A handler of the host's own is never replaced.
  struct sigaction old;
  if (sigaction(bt_signal, nullptr, &old) != 0 ||
      ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL))
    return;
  struct sigaction sa = {};
  sa.sa_sigaction = on_bt_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&sa.sa_mask);
  handler_installed = sigaction(bt_signal, &sa, nullptr) == 0;
}

// True when the signal's handler is still the monitor's.
static bool handler_ours() {
  struct sigaction now;
  return handler_installed && sigaction(bt_signal, nullptr, &now) == 0 &&
         (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_bt_signal;
}

static bool make_slots() {
  if (slots) return true;
  void *m = mmap(nullptr, sizeof(capture_slot) * slots_most, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  slots = static_cast<capture_slot *>(m);
  slot_map.store(slots, std::memory_order_release);
  return true;
}

// ===== Reading a stack =====

// From the copy where it holds the bytes, else from the live memory.
static std::size_t read_copy(void *ctx, void *dst, std::uintptr_t addr, std::size_t n) {
  const capture_slot *s = static_cast<const capture_slot *>(ctx);
  if (s && addr >= s->regs.sp && addr - s->regs.sp <= s->len && s->len - (addr - s->regs.sp) >= n) {
    std::memcpy(dst, s->stack + (addr - s->regs.sp), n);
    return n;
  }
  return safe_read(dst, reinterpret_cast<const void *>(addr), n);
}

// ===== One round of threads =====

struct shown_thread {
  int tid;
  int activity;
  register_set regs;  // of a waiting one
  int slot;           // of a running one asked; -1: none
  bool asked;
  bool late;          // not reached before the deadline
};

static long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

static bool ask(int tid, int k) {
  capture_slot &s = slots[k];
  s.tid.store(tid, std::memory_order_relaxed);
  s.word.store((round_no << 2) | slot_asked, std::memory_order_release);
  siginfo_t info = {};
  info.si_signo = bt_signal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = static_cast<int>((round_no << 8) | static_cast<unsigned>(k));
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, bt_signal, &info) == 0;
}

// Gives a slot up: one that its thread is writing is waited for (a few
// copies of memory); one still asked is withdrawn, so a late answer is
// dropped.
static bool settle(int k) {
  capture_slot &s = slots[k];
  unsigned want = (round_no << 2) | slot_asked;
  if (s.word.compare_exchange_strong(want, slot_free, std::memory_order_acq_rel)) return false;
  while ((s.word.load(std::memory_order_acquire) & 3) == slot_writing) sched_yield();
  return (s.word.load(std::memory_order_acquire) & 3) == slot_done;
}

// One writer of threads at a time (the slots, the round): the listening or
// prompt's thread, or a crashing one.  Its thread id; 0: none.
static std::atomic<int> writer;

// Becomes the writer: waits for another one to finish, until `deadline`
// (0: for as long as it takes); false when it could not.
static bool take_writer(long deadline) {
  int me = thread_id();
  for (;;) {
    int none = 0;
    if (writer.compare_exchange_strong(none, me, std::memory_order_acquire)) return true;
    if (none == me || (deadline && now_ms() >= deadline)) return false;
    timespec ms = {0, 1'000'000};
    nanosleep(&ms, nullptr);
  }
}

static void give_writer() { writer.store(0, std::memory_order_release); }

// The label of tid among the held threads, or null.
static const char *held_label(int tid, const held_thread *held, int n_held) {
  for (int i = 0; i < n_held; i++)
    if (held[i].tid == tid) return held[i].label;
  return nullptr;
}

// Writes the threads of tids (in their order), each after its THREAD line
// (`headers`; one of `held` with its checkpoint's label), asking the running
// ones all at once.  A thread not shown by `deadline` (0: none) is said to
// give no answer.  `also`, when not null, gets the same text from the same
// answers (the crash report's journal entry).
static void write_threads(FILE *out, const int *tids, int n, bool headers,
                          const held_thread *held = nullptr, int n_held = 0, long deadline = 0,
                          FILE *also = nullptr) {
  FILE *const outs[2] = {out, also};
  bool signals = handler_ours() && make_slots();
  bool unavailable = false;
  for (int from = 0; from < n; from += slots_most) {
    int count = n - from < slots_most ? n - from : slots_most;
    static shown_thread t[slots_most];
    round_no = (round_no + 1) & 0xffffff;
    int asked = 0;
    for (int i = 0; i < count; i++) {
      shown_thread &s = t[i];
      char what[64];
      s.tid = tids[from + i];
      s.activity = thread_activity(s.tid, what, sizeof what, &s.regs.sp, &s.regs.pc);
      s.regs.fp = s.regs.lr = 0;
      s.regs.fp_known = false;
      // Where it waits: the instruction after its system call, and its stack.
      s.regs.full = {};
      s.regs.full.r[unwind_pc] = s.regs.pc;
      s.regs.full.r[unwind_sp] = s.regs.sp;
      s.regs.full.known = (1u << unwind_pc) | (1u << unwind_sp);
      s.regs.full.exact = true;
      s.slot = -1;
      s.asked = false;
      s.late = deadline && now_ms() >= deadline;
      if (s.late) continue;
      if (s.activity == activity_waiting || s.activity == activity_blocked) continue;
      if (!signals) {
        unavailable = true;
        continue;
      }
      s.slot = asked++;
      s.asked = ask(s.tid, s.slot);
    }
    // All the running ones answer within one wait.
    long end = now_ms() + answer_wait_ms;
    if (deadline && end > deadline) end = deadline;
    for (int i = 0; i < count; i++) {
      if (!t[i].asked) continue;
      while ((slots[t[i].slot].word.load(std::memory_order_acquire) & 3) != slot_done &&
             now_ms() < end) {
        timespec nap = {0, 200000};
        nanosleep(&nap, nullptr);
      }
    }
    for (int i = 0; i < count; i++) {
      shown_thread &s = t[i];
      char name[32];
      thread_name(s.tid, name, sizeof name);
      bool answered = s.asked && settle(s.slot);
      bool waiting = s.activity == activity_waiting || s.activity == activity_blocked;
      // Once decided, the same text goes to each output.
      bool late = s.late || (deadline && now_ms() >= deadline);
      for (FILE *o : outs) {
        if (!o) continue;
        if (late) {
          std::fprintf(o, "\nTHREAD %d %s: no answer", s.tid, name);
          continue;
        }
        if (!waiting && !answered) {
          if (s.slot >= 0) std::fprintf(o, "\nTHREAD %d %s: no answer", s.tid, name);
          continue;  // without the signal it is left out, and the line below says why
        }
        const char *label = held_label(s.tid, held, n_held);
        if (headers && label) std::fprintf(o, "\nTHREAD %d %s", s.tid, label);
        else if (headers) std::fprintf(o, "\nTHREAD %d %s (running)", s.tid, name);
        if (waiting) {
          stack_reader r = {read_copy, nullptr};
          if (s.regs.sp && s.regs.pc) backtrace_regs(o, s.regs, r);
        } else {
          const capture_slot &c = slots[s.slot];
          stack_reader r = {read_copy, const_cast<capture_slot *>(&c)};
          backtrace_regs(o, c.regs, r);
        }
      }
    }
  }
  for (FILE *o : outs)
    if (o && unavailable)
      std::fprintf(o, "\nBT of running threads unavailable: the program took %s",
                   bt_signal_name[0] ? bt_signal_name : "SIGRTMAX-1");
}

// ===== BT in a non-stop session =====

void backtrace_running(const char *arg) {
  static int tids[1024];
  int n = process_threads(tids, sizeof tids / sizeof tids[0]);
  if (std::strcmp(arg, "*") == 0) {
    if (take_writer(0)) {
      write_threads(dbg_stream, tids, n, true);
      give_writer();
    }
    return;
  }
  int tid = static_cast<int>(getpid());
  if (*arg) {
    char *end;
    errno = 0;
    long v = std::strtol(arg, &end, 10);
    if (*end || end == arg || arg[0] == '-' || arg[0] == '+' || errno || v > 0x7fffffff) {
      synerr();
      return;
    }
    tid = static_cast<int>(v);
  }
  for (int i = 0; i < n; i++)
    if (tids[i] == tid) {
      if (take_writer(0)) {
        write_threads(dbg_stream, &tid, 1, false);
        give_writer();
      }
      return;
    }
  std::fprintf(dbg_stream, "\nNo thread %d", tid);
}

void backtrace_others(const int *shown, int n_shown) {
  static int tids[1024], rest[1024];
  int n = process_threads(tids, sizeof tids / sizeof tids[0]), m = 0;
  for (int i = 0; i < n; i++) {
    bool held = false;
    for (int j = 0; j < n_shown && !held; j++) held = shown[j] == tids[i];
    if (!held) rest[m++] = tids[i];
  }
  if (m && take_writer(0)) {
    write_threads(dbg_stream, rest, m, true);
    give_writer();
  }
}

void backtrace_fault_others(FILE *out, FILE *also) {
  long deadline = now_ms() + 1000;
  static int tids[1024];
  int n = process_threads(tids, sizeof tids / sizeof tids[0]), m = 0;
  int me = thread_id();
  for (int i = 0; i < n; i++)
    if (tids[i] != me) tids[m++] = tids[i];
  if (m == 0) return;  // a single-threaded report is as it always was
  // The labels of the threads held at a checkpoint, where the lock can be
  // had at once; else they are shown as the others are.
  static held_thread held[64];
  int n_held = waiting_threads_now(held, sizeof held / sizeof held[0]);
  if (n_held < 0) n_held = 0;
  // A BT of the listening thread's under way ends within its own wait; one
  // of this thread's (a crash inside it) leaves the slots as they are.
  if (!take_writer(now_ms() + 400)) {
    for (int i = 0; i < m; i++) {
      char name[32];
      thread_name(tids[i], name, sizeof name);
      std::fprintf(out, "\nTHREAD %d %s: no answer", tids[i], name);
      if (also) std::fprintf(also, "\nTHREAD %d %s: no answer", tids[i], name);
    }
    return;
  }
  write_threads(out, tids, m, true, held, n_held, deadline, also);
  give_writer();
}

void thread_stacks_after_fork() {
  round_no = 0;  // the slots stay mapped; none is asked in the child
}

}  // namespace monitor
