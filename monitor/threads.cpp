// SPDX-License-Identifier: MIT
// threads.cpp -- one prompt at a time: the lock of the counters and records,
// the all-stop that holds every other thread at its checkpoint while a prompt
// is open, the re-entry guard, the THREADS listing, and the lock's side of
// fork() and of pthread_cancel.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "monitor.h"
#include "records.h"  // trace_counts_hold
#include "saferead.h"
#include "settings.h"
#include "threads.h"

namespace monitor {

int threads_owner::init_thread;

void threads_start() { threads_owner::init_thread = thread_id(); }

// A thread waiting at a checkpoint for the prompt to close.  The node lives
// in the waiting call's own frame, so waiting allocates nothing.
struct waiter {
  int tid;            // the kernel's thread id
  char name[16];      // the thread's name, "" for none
  char label[label_text_max];  // its checkpoint's label, read when it arrived
  waiter *next;       // the thread that arrived after it
  void (*task)(void *);  // what the prompt asks it to do on its own stack (BT n); null: nothing
  void *task_arg;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // counters, records, the fields below
static pthread_cond_t closed = PTHREAD_COND_INITIALIZER;  // signalled when a prompt closes, or asks
static pthread_cond_t task_done = PTHREAD_COND_INITIALIZER;  // a waiting thread has done its task
static int prompt_tid;                // the thread at the prompt; 0: none
static char prompt_name[16];          // its name
static waiter *first_waiter;          // the waiting threads, in the order they arrived
static waiter **last_link = &first_waiter;
static std::atomic<unsigned long> stop_waits;  // checkpoints that waited at the all-stop
static bool nonstop_busy;                       // a non-stop command runs (nonstop_begin)
static pthread_cond_t nonstop_done = PTHREAD_COND_INITIALIZER;  // it has ended

// Inside the monitor: its slow part, or the prompt.  Initial-exec, so that a
// signal handler reads it without a call into the dynamic linker.
namespace threads_owner {
__thread bool inside __attribute__((tls_model("initial-exec")));
__thread int own_tid __attribute__((tls_model("initial-exec")));
}  // namespace threads_owner
using threads_owner::inside;
using threads_owner::own_tid;

// The monitor's own threads, by id, so that the listings of the process's
// threads leave them out.  A slot is 0 when free.
constexpr int own_threads_most = 8;
static std::atomic<int> own_threads[own_threads_most];

void monitor_thread_start() {
  inside = true;
  int tid = thread_id();
  for (auto &slot : own_threads) {
    int free = 0;
    if (slot.compare_exchange_strong(free, tid)) return;
  }
}

void monitor_thread_adopt(int tid) {
  for (auto &slot : own_threads) {
    int free = 0;
    if (slot.compare_exchange_strong(free, tid)) return;
  }
}

void monitor_thread_end() {
  int tid = thread_id();
  for (auto &slot : own_threads) {
    int mine = tid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

bool monitor_thread(int tid) {
  for (const auto &slot : own_threads)
    if (slot.load(std::memory_order_relaxed) == tid) return true;
  return false;
}

// The thread that holds the prompt (leave_checkpoint to close_prompt).
static thread_local bool prompt_holder __attribute__((tls_model("initial-exec")));

bool holds_prompt() { return prompt_holder; }

// ===== Cancellation =====
// A thread inside the monitor is not cancelled there: the condition wait of
// the all-stop, the writes of a record and the reads of a prompt are
// cancellation points, and a thread cancelled at one would leave the lock
// held, or its waiter node linked from a stack that is gone, or the prompt
// open.  Cancellation is disabled from entering the monitor to leaving it,
// and the host's own state is put back then, so that a cancel that came
// meanwhile takes effect at the thread's next cancellation point, in the host.
// It is disabled only once the thread is about to reach one (hold_cancel):
// a checkpoint that counts, or keeps its record in the ring alone, reaches
// none and pays nothing for it.  (A thread that has asynchronous
// cancellation enabled may call only the async-cancel-safe functions, which
// dbg is not.)

static thread_local int host_cancel_state __attribute__((tls_model("initial-exec")));
static thread_local bool cancel_held __attribute__((tls_model("initial-exec")));

void hold_cancel() {
  if (cancel_held) return;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &host_cancel_state);
  cancel_held = true;
}

// After the lock is released: an asynchronous cancel may act at once.
static void release_cancel() {
  if (!cancel_held) return;
  cancel_held = false;
  pthread_setcancelstate(host_cancel_state, nullptr);
}

// The thread's id, asked of the kernel once (a stamped record, STAMP I, needs
// it every time); the child of a fork asks again (threads_after_fork).
int thread_id_asked() {
  own_tid = static_cast<int>(gettid());
  return own_tid;
}

bool sole_thread() {
  // /proc/self/stat: "pid (comm) state" and 17 fields more, then the count;
  // comm may hold blanks and parentheses, so the fields start after its last ')'.
  char buf[1024];
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char *p = std::strrchr(buf, ')');
  for (int field = 2; p && field < 20; field++) p = std::strchr(p + 1, ' ');
  return p && std::strtol(p + 1, nullptr, 10) == 1;
}

static void own_name(char (&name)[16]) {
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
}

// Waits, with the lock held, until no other thread's prompt is open; the
// thread is listed as waiting meanwhile.
static void wait_for_prompt(const char *label) {
  if (prompt_tid == 0) return;
  stop_waits.fetch_add(1, std::memory_order_relaxed);
  hold_cancel();  // the condition wait is a cancellation point
  waiter me = {thread_id(), {}, {}, nullptr, nullptr, nullptr};
  own_name(me.name);
  label_text(label, me.label);
  *last_link = &me;
  last_link = &me.next;
  for (;;) {
    if (me.task) {  // asked by the prompt: done here, on this thread's own stack
      me.task(me.task_arg);
      me.task = nullptr;
      pthread_cond_broadcast(&task_done);
    }
    if (prompt_tid == 0) break;
    pthread_cond_wait(&closed, &lock);
  }
  // Unlink: the list keeps arrival order for the threads still waiting.
  waiter **link = &first_waiter;
  while (*link != &me) link = &(*link)->next;
  *link = me.next;
  if (!me.next) last_link = link;
}

// The open prompt's label, for a reader that must not wait for the lock (a
// socket console's status answer): a copy under a lock of its own, which is
// held for nothing else.
static thread_local const char *entered_label;  // this thread's checkpoint
static pthread_mutex_t label_lock = PTHREAD_MUTEX_INITIALIZER;
static char open_label[label_text_max];  // the prompt's label, cut; "" with no prompt open
static bool label_open;

static void note_prompt_label(const char *label) {
  char text[label_text_max];
  label_text(label, text);
  pthread_mutex_lock(&label_lock);
  label_open = label != nullptr || prompt_tid != 0;
  std::snprintf(open_label, sizeof open_label, "%s", text);
  pthread_mutex_unlock(&label_lock);
}

bool prompt_label(char *buf, std::size_t size) {
  pthread_mutex_lock(&label_lock);
  bool open = label_open;
  std::snprintf(buf, size, "%s", open ? open_label : "");
  pthread_mutex_unlock(&label_lock);
  return open;
}

void enter_checkpoint(const char *label) {
  inside = true;
  pthread_mutex_lock(&lock);
  wait_for_prompt(label);
  entered_label = label;
}

void leave_checkpoint(bool open_prompt) {
  if (open_prompt) {
    hold_cancel();  // the prompt reads and writes
    // A non-stop command that waits for its question's answer has let the
    // lock go; the prompt opens once it has ended (and after any prompt
    // that another thread opened meanwhile).
    for (;;) {
      if (nonstop_busy) pthread_cond_wait(&nonstop_done, &lock);
      else if (prompt_tid != 0) wait_for_prompt(entered_label);
      else break;
    }
    trace_counts_hold();  // the prompt reads and sets the counters themselves
    prompt_holder = true;
    prompt_tid = thread_id();
    own_name(prompt_name);
    note_prompt_label(entered_label);
    publish_halt(true);
  }
  pthread_mutex_unlock(&lock);
  if (open_prompt) return;
  inside = false;
  release_cancel();
}

void close_prompt() {
  prompt_holder = false;
  pthread_mutex_lock(&lock);
  prompt_tid = 0;
  note_prompt_label(nullptr);
  publish_halt(false);
  pthread_cond_broadcast(&closed);
  pthread_mutex_unlock(&lock);
  inside = false;
  release_cancel();
}

// Whether the thread was inside the monitor before lock_settings.
static thread_local bool was_inside __attribute__((tls_model("initial-exec")));

bool lock_settings() {
  if (inside && prompt_tid == thread_id()) return false;  // QUIT at this thread's prompt
  // Inside the monitor while it holds the lock: a trap of a watchpoint on
  // a setting that it writes must not wait for that lock.
  was_inside = inside;
  inside = true;
  hold_cancel();
  pthread_mutex_lock(&lock);
  wait_for_prompt(nullptr);
  return true;
}

void unlock_settings(bool locked) {
  if (!locked) return;
  pthread_mutex_unlock(&lock);
  inside = was_inside;
  release_cancel();
}

bool try_lock_records() {
  if (pthread_mutex_trylock(&lock) != 0) return false;
  if (prompt_tid == 0) return true;
  pthread_mutex_unlock(&lock);
  return false;
}

void unlock_records() { pthread_mutex_unlock(&lock); }

unsigned long all_stop_waits() { return stop_waits.load(std::memory_order_relaxed); }

// ===== Non-stop commands =====
// A command of a non-stop session runs on the listening thread under the
// lock, as a checkpoint's slow part does: no checkpoint counts, records or
// opens a prompt meanwhile, and none is held at the all-stop.  A prompt
// opened before the command took the lock is the operator's instead: the
// command is not run (its line is the prompt's).

bool nonstop_begin() {
  pthread_mutex_lock(&lock);
  if (prompt_tid != 0) {
    pthread_mutex_unlock(&lock);
    return false;
  }
  nonstop_busy = true;
  trace_counts_hold();  // the command reads and sets the counters themselves
  return true;
}

void nonstop_end() {
  nonstop_busy = false;
  pthread_cond_broadcast(&nonstop_done);
  pthread_mutex_unlock(&lock);
}

// While the command waits for the operator's next line (a question), the
// checkpoints go on; one that is to stop waits until the command has ended.
void nonstop_wait_begin() { pthread_mutex_unlock(&lock); }
void nonstop_wait_end() {
  pthread_mutex_lock(&lock);
  trace_counts_hold();  // records without the lock may have begun meanwhile
}

// ===== Fork =====

static int forking_tid;   // the thread that forks, by its id in the parent
static thread_local bool locked_for_fork __attribute__((tls_model("initial-exec")));

// A fork from a signal handler that interrupted this thread inside the
// monitor does not wait for the lock, which the thread may hold itself; the
// child makes the lock anew in any case.
void threads_before_fork() {
  forking_tid = thread_id();
  if (inside) return;
  pthread_mutex_lock(&lock);
  locked_for_fork = true;
}

bool fork_holds_records() { return inside || (locked_for_fork && prompt_tid == 0); }

void threads_after_fork_parent() {
  if (!locked_for_fork) return;
  locked_for_fork = false;
  pthread_mutex_unlock(&lock);
}

void threads_after_fork() {
  locked_for_fork = false;
  own_tid = 0;  // the child's only thread has an id of its own
  pthread_mutex_init(&lock, nullptr);
  pthread_cond_init(&closed, nullptr);
  pthread_cond_init(&task_done, nullptr);
  pthread_cond_init(&nonstop_done, nullptr);
  nonstop_busy = false;  // the parent's listener
  prompt_holder = false;
  for (auto &slot : own_threads) slot.store(0);  // the parent's threads
  prompt_tid = 0;
  prompt_name[0] = '\0';
  pthread_mutex_init(&label_lock, nullptr);
  label_open = false;
  first_waiter = nullptr;  // their nodes are on the stacks of the parent's threads
  last_link = &first_waiter;
  // Walks end at dbg_top_stk only in a copy of dbg_init's thread; no other
  // thread of the child has that frame (0 is no thread's id).
  threads_owner::init_thread = forking_tid == init_thread_id ? thread_id() : 0;
}

// ===== Asking a waiting thread =====

static waiter *waiting(int tid) {
  for (waiter *w = first_waiter; w; w = w->next)
    if (w->tid == tid) return w;
  return nullptr;
}

int waiting_threads(held_thread *out, int most, int skip) {
  pthread_mutex_lock(&lock);
  int n = 0;
  const waiter *w = first_waiter;
  for (; w && skip > 0; w = w->next) skip--;
  for (; w && n < most; w = w->next, n++) {
    out[n].tid = w->tid;
    std::memcpy(out[n].label, w->label, sizeof out[n].label);
  }
  pthread_mutex_unlock(&lock);
  return n;
}

int waiting_threads_now(held_thread *out, int most) {
  // A few tries within about 100 ms: the lock is held for short times only,
  // unless by a thread that the crash stopped inside the monitor.
  const timespec ms = {0, 1'000'000};
  int tries = 0;
  while (pthread_mutex_trylock(&lock) != 0) {
    if (++tries == 100) return -1;
    nanosleep(&ms, nullptr);
  }
  int n = 0;
  for (const waiter *w = first_waiter; w && n < most; w = w->next, n++) {
    out[n].tid = w->tid;
    std::memcpy(out[n].label, w->label, sizeof out[n].label);
  }
  pthread_mutex_unlock(&lock);
  return n;
}

bool run_in_waiting_thread(int tid, void (*task)(void *), void *arg) {
  pthread_mutex_lock(&lock);
  waiter *w = waiting(tid);
  if (w) {
    w->task = task;
    w->task_arg = arg;
    pthread_cond_broadcast(&closed);
    // The node is looked up again each time: it lives in that thread's frame.
    while ((w = waiting(tid)) != nullptr && w->task) pthread_cond_wait(&task_done, &lock);
  }
  pthread_mutex_unlock(&lock);
  return w != nullptr;
}

// ===== THREADS =====

void label_text(const char *label, char (&out)[label_text_max]) {
  if (!label) std::strcpy(out, "(null)");
  else if (!safe_read_text(out, label, sizeof out)) std::strcpy(out, "(unreadable)");
}

void list_threads(const char *label) {
  pthread_mutex_lock(&lock);
  std::fputs("\nTHREADS:", dbg_stream);
  std::fprintf(dbg_stream, "\n* %d %s %s", prompt_tid, prompt_name[0] ? prompt_name : "-",
               label ? label : "(null)");
  for (const waiter *w = first_waiter; w; w = w->next)
    std::fprintf(dbg_stream, "\n  %d %s %s", w->tid, w->name[0] ? w->name : "-", w->label);
  pthread_mutex_unlock(&lock);
}

}  // namespace monitor

namespace monitor {

// ===== Every thread of the process =====

// The names of the system calls that a thread is most often found waiting
// in; any other is shown by its number.
struct syscall_name {
  long nr;
  const char *name;
};
static const syscall_name syscall_names[] = {
#define MONITOR_SYSCALL(n) {SYS_##n, #n},
#ifdef SYS_nanosleep
    MONITOR_SYSCALL(nanosleep)
#endif
#ifdef SYS_pause
    MONITOR_SYSCALL(pause)
#endif
#ifdef SYS_poll
    MONITOR_SYSCALL(poll)
#endif
#ifdef SYS_select
    MONITOR_SYSCALL(select)
#endif
#ifdef SYS_epoll_wait
    MONITOR_SYSCALL(epoll_wait)
#endif
#ifdef SYS_accept
    MONITOR_SYSCALL(accept)
#endif
#ifdef SYS_wait4
    MONITOR_SYSCALL(wait4)
#endif
    MONITOR_SYSCALL(clock_nanosleep)
    MONITOR_SYSCALL(futex)
    MONITOR_SYSCALL(ppoll)
    MONITOR_SYSCALL(pselect6)
    MONITOR_SYSCALL(epoll_pwait)
    MONITOR_SYSCALL(read)
    MONITOR_SYSCALL(write)
    MONITOR_SYSCALL(readv)
    MONITOR_SYSCALL(writev)
    MONITOR_SYSCALL(pread64)
    MONITOR_SYSCALL(accept4)
    MONITOR_SYSCALL(connect)
    MONITOR_SYSCALL(recvfrom)
    MONITOR_SYSCALL(recvmsg)
    MONITOR_SYSCALL(sendto)
    MONITOR_SYSCALL(sendmsg)
    MONITOR_SYSCALL(waitid)
    MONITOR_SYSCALL(rt_sigsuspend)
    MONITOR_SYSCALL(rt_sigtimedwait)
    MONITOR_SYSCALL(openat)
    MONITOR_SYSCALL(close)
    MONITOR_SYSCALL(fsync)
    MONITOR_SYSCALL(msgrcv)
    MONITOR_SYSCALL(semtimedop)
    MONITOR_SYSCALL(io_getevents)
#undef MONITOR_SYSCALL
};

// A small file of /proc/self/task/TID, its first line into buf (cut to
// size, without its newline); false when it cannot be read.
static bool task_file(int tid, const char *name, char *buf, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", tid, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do n = read(fd, buf, size - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  if (char *nl = std::strchr(buf, '\n')) *nl = '\0';
  return true;
}

void thread_name(int tid, char *buf, std::size_t size) {
  if (!task_file(tid, "comm", buf, size) || !buf[0]) std::snprintf(buf, size, "-");
}

int thread_activity(int tid, char *buf, std::size_t size, std::uintptr_t *sp, std::uintptr_t *pc) {
  char line[256];
  *sp = *pc = 0;
  if (!task_file(tid, "syscall", line, sizeof line)) {
    std::snprintf(buf, size, "running");
    return activity_unknown;
  }
  if (std::strncmp(line, "running", 7) == 0) {
    std::snprintf(buf, size, "running");
    return activity_running;
  }
  // "NR ARG1 ... ARG6 SP PC", or "-1 SP PC" when it is blocked outside a
  // system call (stopped, or at a page fault).
  char *p = line;
  long nr = std::strtol(p, &p, 10);
  std::uintptr_t words[8];
  int n = 0;
  while (n < 8 && *p) {
    char *end;
    unsigned long long v = std::strtoull(p, &end, 16);
    if (end == p) break;
    words[n++] = static_cast<std::uintptr_t>(v);
    p = end;
  }
  if (n >= 2) {
    *sp = words[n - 2];
    *pc = words[n - 1];
  }
  if (nr < 0) {
    std::snprintf(buf, size, "blocked");
    return activity_blocked;
  }
  const char *name = nullptr;
  for (const syscall_name &s : syscall_names)
    if (s.nr == nr) name = s.name;
  if (name) std::snprintf(buf, size, "%s", name);
  else std::snprintf(buf, size, "syscall %ld", nr);
  return activity_waiting;
}

int process_threads(int *tids, int most) {
  // getdents64 itself, into a buffer of its own: no allocation, so that the
  // crash report may list the threads too.
  int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int n = 0;
  // On the caller's stack: the listening thread and a crashing one may list
  // the threads at once.
  alignas(8) char buf[2048];
  long got;
  while ((got = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long off = 0; off < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char *name = buf + off + 19;
      off += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      int tid = static_cast<int>(std::strtol(name, nullptr, 10));
      if (monitor_thread(tid) || n == most) continue;
      tids[n++] = tid;
    }
  }
  close(dir);
  return n;
}

// THREADS in a non-stop session: every thread of the host, with what it is
// doing.  Called under the lock (nonstop_begin).
void list_running_threads() {
  static int tids[1024];
  int n = process_threads(tids, sizeof tids / sizeof tids[0]);
  std::fputs("\nTHREADS:", dbg_stream);
  for (int i = 0; i < n; i++) {
    char name[32], what[64];
    thread_name(tids[i], name, sizeof name);
    std::uintptr_t sp, pc;
    thread_activity(tids[i], what, sizeof what, &sp, &pc);
    const waiter *w = first_waiter;
    while (w && w->tid != tids[i]) w = w->next;
    std::fprintf(dbg_stream, "\n  %d %s %s", tids[i], name,
                 w ? w->label : what);
  }
}

}  // namespace monitor
