// SPDX-License-Identifier: MIT
// threads.cpp -- one prompt at a time: the lock of the counters and records,
// the all-stop that holds every other thread at its checkpoint while a prompt
// is open, the re-entry guard, the THREADS listing, and the lock's side of
// fork() and of pthread_cancel.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor.h"
#include "saferead.h"
#include "settings.h"
#include "threads.h"

namespace monitor {

int dbg_init_tid;

void threads_start() { dbg_init_tid = thread_id(); }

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

// Inside the monitor: its slow part, or the prompt.  Initial-exec, so that a
// signal handler reads it without a call into the dynamic linker.
static thread_local bool inside __attribute__((tls_model("initial-exec")));

bool in_monitor() { return inside; }

void monitor_thread_start() { inside = true; }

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
static thread_local int own_tid __attribute__((tls_model("initial-exec")));

int thread_id() {
  if (__builtin_expect(own_tid == 0, 0)) own_tid = static_cast<int>(gettid());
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
  prompt_tid = 0;
  prompt_name[0] = '\0';
  pthread_mutex_init(&label_lock, nullptr);
  label_open = false;
  first_waiter = nullptr;  // their nodes are on the stacks of the parent's threads
  last_link = &first_waiter;
  // Walks end at dbg_top_stk only in a copy of dbg_init's thread; no other
  // thread of the child has that frame (0 is no thread's id).
  dbg_init_tid = forking_tid == dbg_init_tid ? thread_id() : 0;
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
