// threads.cpp -- one prompt at a time: the lock of the counters and records,
// the all-stop that holds every other thread at its checkpoint while a prompt
// is open, the re-entry guard, the THREADS listing, and the lock's side of
// fork() and of pthread_cancel.
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "fork.h"
#include "monitor.h"
#include "settings.h"
#include "threads.h"

namespace monitor {

int dbg_init_tid;

// A thread waiting at a checkpoint for the prompt to close.  The node lives
// in the waiting call's own frame, so waiting allocates nothing.
struct waiter {
  int tid;            // the kernel's thread id
  char name[16];      // the thread's name, "" for none
  const char *label;  // its checkpoint's label
  waiter *next;       // the thread that arrived after it
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // counters, records, the fields below
static pthread_cond_t closed = PTHREAD_COND_INITIALIZER;  // signalled when a prompt closes
static int prompt_tid;                // the thread at the prompt; 0: none
static char prompt_name[16];          // its name
static waiter *first_waiter;          // the waiting threads, in the order they arrived
static waiter **last_link = &first_waiter;

// Inside the monitor: its slow part, or the prompt.  Initial-exec, so that a
// signal handler reads it without a call into the dynamic linker.
static thread_local bool inside __attribute__((tls_model("initial-exec")));

bool in_monitor() { return inside; }

// ===== Cancellation =====
// A thread inside the monitor is not cancelled there: the condition wait of
// the all-stop, the writes of a record and the reads of a prompt are
// cancellation points, and a thread cancelled at one would leave the lock
// held, or its waiter node linked from a stack that is gone, or the prompt
// open.  Cancellation is disabled from entering the monitor to leaving it,
// and the host's own state is put back then, so that a cancel that came
// meanwhile takes effect at the thread's next cancellation point, in the host.

static thread_local int host_cancel_state __attribute__((tls_model("initial-exec")));

static void hold_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &host_cancel_state); }

// After the lock is released: an asynchronous cancel may act at once.
static void release_cancel() { pthread_setcancelstate(host_cancel_state, nullptr); }

int thread_id() { return static_cast<int>(gettid()); }

static void own_name(char (&name)[16]) {
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
}

// Waits, with the lock held, until no other thread's prompt is open; the
// thread is listed as waiting meanwhile.
static void wait_for_prompt(const char *label) {
  if (prompt_tid == 0) return;
  waiter me = {thread_id(), {}, label, nullptr};
  own_name(me.name);
  *last_link = &me;
  last_link = &me.next;
  while (prompt_tid != 0) pthread_cond_wait(&closed, &lock);
  // Unlink: the list keeps arrival order for the threads still waiting.
  waiter **link = &first_waiter;
  while (*link != &me) link = &(*link)->next;
  *link = me.next;
  if (!me.next) last_link = link;
}

void enter_checkpoint(const char *label) {
  inside = true;
  hold_cancel();
  pthread_mutex_lock(&lock);
  wait_for_prompt(label);
}

void leave_checkpoint(bool open_prompt) {
  if (open_prompt) {
    prompt_tid = thread_id();
    own_name(prompt_name);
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
  publish_halt(false);
  pthread_cond_broadcast(&closed);
  pthread_mutex_unlock(&lock);
  inside = false;
  release_cancel();
}

bool lock_settings() {
  if (inside && prompt_tid == thread_id()) return false;  // QUIT at this thread's prompt
  hold_cancel();
  pthread_mutex_lock(&lock);
  wait_for_prompt(nullptr);
  return true;
}

void unlock_settings(bool locked) {
  if (!locked) return;
  pthread_mutex_unlock(&lock);
  release_cancel();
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

void threads_after_fork_parent() {
  if (!locked_for_fork) return;
  locked_for_fork = false;
  pthread_mutex_unlock(&lock);
}

void threads_after_fork() {
  locked_for_fork = false;
  pthread_mutex_init(&lock, nullptr);
  pthread_cond_init(&closed, nullptr);
  prompt_tid = 0;
  prompt_name[0] = '\0';
  first_waiter = nullptr;  // their nodes are on the stacks of the parent's threads
  last_link = &first_waiter;
  // Walks end at dbg_top_stk only in a copy of dbg_init's thread; no other
  // thread of the child has that frame (0 is no thread's id).
  dbg_init_tid = forking_tid == dbg_init_tid ? thread_id() : 0;
}

// ===== THREADS =====

void list_threads(const char *label) {
  pthread_mutex_lock(&lock);
  std::fputs("\nTHREADS:", dbg_stream);
  std::fprintf(dbg_stream, "\n* %d %s %s", prompt_tid, prompt_name[0] ? prompt_name : "-",
               label ? label : "(null)");
  for (const waiter *w = first_waiter; w; w = w->next)
    std::fprintf(dbg_stream, "\n  %d %s %s", w->tid, w->name[0] ? w->name : "-",
                 w->label ? w->label : "(null)");
  pthread_mutex_unlock(&lock);
}

}  // namespace monitor
