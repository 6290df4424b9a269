// SPDX-License-Identifier: MIT
// fault.cpp -- the crash handler that DBG_FAULT asks for: on SIGSEGV, SIGBUS,
// SIGFPE, SIGILL or SIGABRT in any thread it reports the signal, the last
// trace records and the backtraces (on the console, or on standard error when
// nobody watches it), opens the prompt (with `prompt`), and then lets the
// signal kill the process as it would have without the monitor.
//
// The handler runs on an alternate signal stack: dbg_init's thread gets one
// when the handler is installed, every other thread at its first checkpoint
// that is not silent.  A thread that has none (one that never reached such a
// checkpoint) runs the handler on its own stack, so that an overflow of that
// stack ends the process with no report.
#include "backtrace.h"
#include "monitor.h"
#include "settings.h"

#include "journal.h"

#include "commands.h"
#include "console.h"
#include "backtrace.h"
#include "fault.h"
#include "format.h"
#include "ring.h"
#include "settings.h"
#include "threads.h"
#include "tracefile.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace monitor {

enum : int { fault_none = 0, fault_report = 1, fault_prompt = 2 };

struct fault_signal {
  int sig;           // the signal
  const char *name;  // its name in the report
};

static const fault_signal fault_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"},
};

static std::atomic<int> fault_mode;     // what DBG_FAULT asked for
static int fault_wait_s = 60;           // DBG_FAULT_WAIT: how long a socket console waits for an operator
static std::atomic<int> handling_tid;   // the thread in the handler; 0: none
static int handled_sig;                 // the signal it handles (for the alarm)
static pthread_key_t stack_key;         // a thread's alternate stack, freed when it ends
static bool key_made;

// Bytes of an alternate signal stack, with one guard page below: the
// handler writes, unwinds and reads symbols, and may run the prompt.
constexpr std::size_t alt_stack_bytes = 512 * 1024;

static thread_local bool alt_stack_done __attribute__((tls_model("initial-exec")));

// ===== Alternate stacks =====

static std::size_t page_bytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

static void free_alt_stack(void *base) {
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(base, alt_stack_bytes + page_bytes());
}

// Gives the calling thread an alternate stack unless it has one as large
// (set up by the host, or by a sanitizer: the address sanitizer's is too
// small for the handler).  Any handler runs on any stack large enough.
static void give_alt_stack(bool free_at_exit) {
  alt_stack_done = true;
  stack_t now;
  if (sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_ONSTACK)) return;
  if (!(now.ss_flags & SS_DISABLE) && now.ss_size >= alt_stack_bytes) return;
  std::size_t guard = page_bytes();
  void *base = mmap(nullptr, alt_stack_bytes + guard, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return;
  mprotect(base, guard, PROT_NONE);
  stack_t st = {};
  st.ss_sp = static_cast<char *>(base) + guard;
  st.ss_size = alt_stack_bytes;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(base, alt_stack_bytes + guard);
    return;
  }
  if (free_at_exit && key_made) pthread_setspecific(stack_key, base);
}

void fault_thread_ready() {
  if (alt_stack_done || fault_mode.load(std::memory_order_relaxed) == fault_none) return;
  give_alt_stack(true);
}

// ===== The handler =====

// The signal's default action, now: the process ends as the signal ends it.
static void die_by(int sig) {
  console_process_ends();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached
}

// The report mode's time limit: the handler has not ended in time.
static void on_alarm(int) { die_by(handled_sig); }

// Where the signal struck: the interrupted instruction.
void *signal_pc(void *context) {
  ucontext_t *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#elif defined(__i386__)
  return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  (void)uc;
  return nullptr;
#endif
}

static const char *signal_name(int sig) {
  for (const fault_signal &s : fault_signals)
    if (s.sig == sig) return s.name;
  return "signal";
}

// The report: the signal, the last records, the backtrace, then every other
// thread's (as BT * shows them, within about a second).  In trace mode J
// it goes to the journal as well, as one entry (the first time only), whose
// backtrace field holds the same threads from the same answers.
static void report(FILE *out, int sig, const siginfo_t *info, void *context) {
  static bool journaled;
  // A signal that a process sent has no faulting address.
  const void *addr = info->si_code > 0 ? info->si_addr : nullptr;
  char line[128];
  std::snprintf(line, sizeof line, "\nFAULT: %s at %s in thread %d", signal_name(sig),
                atext(addr).s, thread_id());
  std::fputs(line, out);
  std::fputs("\nLAST RECORDS:", out);
  ring_list_now(out);
  backtrace_from(out, context);
  std::fflush(out);  // the crashing thread's frames are out before the others are asked
  fault_streams journal;
  bool to_journal = dbg_trc_mode == mode_journal && !journaled && journal_fault_begin(&journal);
  if (to_journal) {
    journaled = true;
    ring_list_now(journal.records);
    backtrace_from(journal.backtrace, context);
  }
  backtrace_fault_others(out, to_journal ? journal.backtrace : nullptr);
  std::fflush(out);
  if (to_journal) journal_fault_send(&journal, line);
}

// The prompt at the fault, as at a stop: every other thread is held at its
// next checkpoint until it closes.
static void fault_prompt_at(void *pc) {
  enter_checkpoint("FAULT");
  leave_checkpoint(true);
  bt_note_stop(pc);
  dbg_cmds("FAULT");
  close_prompt();
}

// Where the report goes: the console when someone reads it, else standard
// error.  In prompt mode a socket console with nobody connected waits for an
// operator first, at most for what is left of DBG_FAULT_WAIT (*wait_ms);
// *prompt says whether the prompt opens.
static FILE *report_stream(bool *prompt, long *wait_ms) {
  if (dbg_stream && console_has_operator()) return dbg_stream;
  if (dbg_stream && *prompt && console_wait_operator(wait_ms)) return dbg_stream;
  *prompt = false;
  return stderr;
}

// Makes this thread the one that reports: false when it is already (a fault
// inside its own report).  While another thread reports, this one waits: a
// report of the monitor's handler ends the process, one of dbg_fault_report
// returns.
static bool take_report(int me) {
  const timespec ms = {0, 1'000'000};
  for (;;) {
    int none = 0;
    if (handling_tid.compare_exchange_strong(none, me)) return true;
    if (none == me) return false;
    nanosleep(&ms, nullptr);
  }
}

static void on_fault(int sig, siginfo_t *info, void *context) {
  if (!take_report(thread_id())) die_by(sig);  // a fault inside the handler
  handled_sig = sig;
  // Inside the monitor the thread may hold its lock or its prompt: report only.
  // (A record being made without the lock is inside the monitor too.)
  bool prompt = fault_mode.load() == fault_prompt && !in_monitor() && !ring_writing() && !stdin_ended;
  long wait_ms = fault_wait_s * 1000L;  // the time that nobody is there may last
  FILE *out = report_stream(&prompt, &wait_ms);
  if (!prompt) {
    signal(SIGALRM, on_alarm);
    alarm(10);
  }
  void *pc = signal_pc(context);
  trc_kept_final(true);  // the records that mode B keeps waiting reach the file first
  report(out, sig, info, context);
  // An operator of a socket console who hangs up at the prompt (rather than
  // GO or QUIT) leaves the crash to the next one: the wait goes on for what
  // is left of it, and the next operator gets the report and the prompt.
  while (prompt) {
    fault_prompt_at(pc);
    if (!console_hung_up()) break;
    out = report_stream(&prompt, &wait_ms);
    report(out, sig, info, context);
  }
  std::fputc('\n', out);  // the last line of the process's output ends
  std::fflush(out);
  die_by(sig);
}

// ===== A handler of the program's own =====

extern "C" void dbg_fault_report(int sig, void *info, void *ucontext) {
  if (!dbg_stream || !info || !ucontext) return;  // before dbg_init: nothing
  const int saved_errno = errno;
  // One report at a time; a fault inside this one (the program's handler
  // called again) gets none.
  if (!take_report(thread_id())) return;
  bool prompt = false;  // never prompts
  long wait_ms = 0;
  FILE *out = report_stream(&prompt, &wait_ms);
  trc_kept_final(true);
  report(out, sig, static_cast<const siginfo_t *>(info), ucontext);
  std::fflush(out);
  handling_tid.store(0);
  errno = saved_errno;
}

// ===== Handlers the program replaced =====
// A program that installs its own handler for a signal after dbg_init has
// switched the monitor's report off for it: said once per signal on standard
// error, when seen at a publication, at a prompt's opening or closing, or by
// a thread of the monitor's that looks about every second while DBG_FAULT
// is set.

static std::atomic<unsigned> installed_mask;  // bit i: fault_signals[i] has our handler
static std::atomic<unsigned> told_mask;       // bit i: its replacement has been said

static bool ours(const struct sigaction &sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == on_fault;
}

static void look_at_handlers() {
  unsigned mask = installed_mask.load(std::memory_order_acquire);
  for (unsigned i = 0; mask >> i; i++) {
    unsigned bit = 1u << i;
    if (!(mask & bit) || (told_mask.load(std::memory_order_relaxed) & bit)) continue;
    struct sigaction now;
    if (sigaction(fault_signals[i].sig, nullptr, &now) != 0 || ours(now)) continue;
    if (told_mask.fetch_or(bit) & bit) continue;  // said by another thread
    std::fprintf(stderr, "monitor: the program replaced the %s handler; DBG_FAULT gives no report for it\n",
                 fault_signals[i].name);
  }
}

static std::atomic<bool> watching;  // the watching thread runs
static std::atomic<bool> watcher_up;  // it has said that it is the monitor's

static void *watch_handlers(void *) {
  monitor_thread_start();
  watcher_up.store(true, std::memory_order_release);
  const timespec second = {1, 0};
  for (;;) {
    while (fault_mode.load(std::memory_order_relaxed) != fault_none) {
      look_at_handlers();
      nanosleep(&second, nullptr);
    }
    watching.store(false);
    // A dbg_init that set DBG_FAULT again meanwhile found this thread still
    // running: it goes on, unless a new one has been started.
    if (fault_mode.load(std::memory_order_relaxed) == fault_none || watching.exchange(true)) break;
  }
  return nullptr;
}

// The watching thread, with every signal blocked, so that none of the
// program's is delivered to it.
static void start_watching() {
  if (watching.exchange(true)) return;
  watcher_up.store(false, std::memory_order_relaxed);
#if defined(__SANITIZE_THREAD__)
  static int before[64];
  int n_before = process_threads(before, 64);
#endif
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_t t;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    started = pthread_create(&t, &attr, watch_handlers, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    watching.store(false);
    return;
  }
  pthread_setname_np(t, "monitor-fault");
  // dbg_init returns once the thread is known as the monitor's (for at most
  // a second): a crash right after it lists no thread of the monitor's
  // among the host's.
  const timespec tick = {0, 1000000};
  for (int i = 0; i < 1000 && !watcher_up.load(std::memory_order_acquire); i++) nanosleep(&tick, nullptr);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer starts its own runtime thread at the process's
  // first pthread_create, which may be this one: a thread that came with
  // it is not the host's.
  static int after[64];
  int n_after = process_threads(after, 64);
  for (int i = 0; i < n_after; i++) {
    bool old_one = false;
    for (int j = 0; j < n_before && !old_one; j++) old_one = before[j] == after[i];
    if (!old_one) monitor_thread_adopt(after[i]);
  }
#endif
}

void fault_after_fork() {
  // The thread is the parent's.  A child looks at publications and prompts
  // only (a thread started in every child would cost each fork that then
  // calls exec or _exit), until a dbg_init of its own.
  watching.store(false);
}

// ===== Installing =====

void fault_init() {
  const char *want = std::getenv("DBG_FAULT");
  int mode = !want                              ? fault_none
             : std::strcmp(want, "report") == 0 ? fault_report
             : std::strcmp(want, "prompt") == 0 ? fault_prompt
                                                : fault_none;
  fault_mode.store(mode, std::memory_order_relaxed);
  fault_wait_s = 60;
  if (const char *wait = std::getenv("DBG_FAULT_WAIT")) {
    char *end;
    long s = std::strtol(wait, &end, 10);
    if (*wait && !*end && s >= 0 && s <= 86400) fault_wait_s = static_cast<int>(s);
    else std::fprintf(stderr, "monitor: DBG_FAULT_WAIT=%s is no number of seconds; 60 s\n", wait);
  }
  if (mode != fault_none) {
    if (!key_made) key_made = pthread_key_create(&stack_key, free_alt_stack) == 0;
    bt_load();  // nothing to load at the crash but the symbols
    if (!alt_stack_done) give_alt_stack(false);
  }
  unsigned mask = 0;
  for (unsigned i = 0; i < sizeof fault_signals / sizeof fault_signals[0]; i++) {
    const fault_signal &s = fault_signals[i];
    struct sigaction old;
    if (sigaction(s.sig, nullptr, &old) != 0) continue;
    if (mode == fault_none) {
      if (ours(old)) signal(s.sig, SIG_DFL);  // switched off by a later dbg_init
      continue;
    }
    // A signal that the host handles (or ignores) itself stays the host's.
    if (!ours(old) && !(!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)) continue;
    mask |= 1u << i;
    struct sigaction sa = {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Every fault signal is blocked in the handler: one that strikes there
    // kills the process at once (the kernel's rule for a blocked fault).
    sigemptyset(&sa.sa_mask);
    for (const fault_signal &t : fault_signals) sigaddset(&sa.sa_mask, t.sig);
    sigaction(s.sig, &sa, nullptr);
  }
  installed_mask.store(mask, std::memory_order_release);
  told_mask.store(0, std::memory_order_relaxed);
  on_publication(mask ? look_at_handlers : nullptr);
  if (mask) start_watching();
}

}  // namespace monitor
