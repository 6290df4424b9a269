// SPDX-License-Identifier: MIT
// threads.h -- one prompt at a time: the lock of the counters and records, the all-stop
// and the re-entry guard.
#ifndef MONITOR_THREADS_H
#define MONITOR_THREADS_H

#include "monitor.h"

#include <cstddef>
#include <cstdint>

namespace monitor {

// The lock under which the counters, the watched values, the trace file and
// trace records change, and the all-stop: while a prompt is open, every
// other thread that reaches a checkpoint waits for it to close
// (docs/internals.md).

// This thread's own state, written by threads.cpp alone and read inline on
// the record's path: whether it is inside the monitor, and its kernel id
// (0 until first asked).
namespace threads_owner {
extern __thread bool inside __attribute__((tls_model("initial-exec")));
extern __thread int own_tid __attribute__((tls_model("initial-exec")));
}
// True while this thread is inside the monitor (a checkpoint's slow part, a
// prompt): a checkpoint reached then, from a signal handler, returns at once.
inline bool in_monitor() { return threads_owner::inside; }
// A thread of the monitor's own (the socket console's listener) is inside
// it for good: a watchpoint's trap there is never taken for the host's.
void monitor_thread_start();
// Thread tid, started for the monitor by another (a sanitizer's runtime
// thread, started at the monitor's first pthread_create), is counted as the
// monitor's.
void monitor_thread_adopt(int tid);
// A thread of the monitor's own that ends says so (its id may be reused).
void monitor_thread_end();
// True when tid is a thread of the monitor's own (left out of the listings
// of the process's threads).
bool monitor_thread(int tid);
// True in the thread that holds the prompt, from the checkpoint's
// leave_checkpoint to close_prompt.
bool holds_prompt();
// How many times a checkpoint has waited at the all-stop for another
// thread's prompt to close: a run in which it does not move held nobody.
unsigned long all_stop_waits();
// A non-stop session's command (the listening thread): takes the lock,
// unless a prompt is open (false: the command waits for it).  While the
// command runs no checkpoint opens a prompt; nonstop_end releases the lock.
// Around a wait for the operator's next line the lock is let go.
bool nonstop_begin();
void nonstop_end();
void nonstop_wait_begin();
void nonstop_wait_end();
// Takes the lock for a checkpoint's slow part, after waiting while another
// thread's prompt is open (the thread is listed by THREADS meanwhile, with
// its label).  Marks the thread as inside the monitor.
void enter_checkpoint(const char *label);
// Before the first cancellation point of the thread's slow part (a write,
// a read, a wait): the thread is not cancelled until it leaves the monitor.
void hold_cancel();
// Releases the lock; open_prompt says whether this thread now holds the
// prompt (the caller runs the command loop, then calls close_prompt).
void leave_checkpoint(bool open_prompt);
// Ends this thread's prompt: the waiting threads go on.
void close_prompt();
// The lock alone, for the host calls that change settings (dbg_quit): false
// when this thread holds the prompt already, and so needs no lock.
bool lock_settings();
void unlock_settings(bool locked);
// The lock without waiting, for a thread of the monitor's own that writes
// the trace records kept waiting: false when another thread holds it or a
// prompt is open.
bool try_lock_records();
void unlock_records();
// The kernel's id of the calling thread.
int thread_id_asked();
inline int thread_id() {
  int tid = threads_owner::own_tid;
  return __builtin_expect(tid != 0, 1) ? tid : thread_id_asked();
}
// True when the calling thread is the process's only one (the kernel's count).
bool sole_thread();
// The THREADS listing; `label` is the prompt's own.
void list_threads(const char *label);
// Whether a prompt is open, and its label in buf (cut to size); never waits
// for the lock, so any thread may ask at any time.
bool prompt_label(char *buf, std::size_t size);

// Bytes of a label as THREADS, STAT and BT * show it (cut to one less).
constexpr std::size_t label_text_max = 128;
// The text of a checkpoint's label, read through the safe reads when the
// checkpoint is reached (the label may lie in an object that is unloaded
// later, or replaced by another at the same address): "(null)" for none,
// "(unreadable)" for one that cannot be read.
void label_text(const char *label, char (&out)[label_text_max]);

// A thread waiting at a checkpoint, as the prompt's thread sees it.
struct held_thread {
  int tid;                     // the kernel's thread id
  char label[label_text_max];  // its checkpoint's label (label_text)
};
// The threads waiting now, in the order they arrived: up to `most` of them
// into out, after the first `skip`; returns how many.  While a prompt is
// open, a waiting thread stays until it closes, and one that comes is put
// last: pages of the list read one after another miss none.
int waiting_threads(held_thread *out, int most, int skip);
// The same for the crash report, which may wait on no lock: the lock is
// only tried (for about 100 ms at most); -1 when it could not be had.
int waiting_threads_now(held_thread *out, int most);
// From the prompt's thread: has the waiting thread tid call task(arg) on its
// own stack, under the lock, and returns once it has; false, with no call,
// when no thread tid waits.  A thread costs nothing for this until asked.
bool run_in_waiting_thread(int tid, void (*task)(void *), void *arg);
// dbg_init's thread: the one whose walks end at dbg_top_stk.  Written by
// threads.cpp alone (threads_start, and a fork child's reset).
namespace threads_owner {
extern int init_thread;
}
inline constexpr const int &init_thread_id = threads_owner::init_thread;
// dbg_init: the calling thread is dbg_init's.
void threads_start();

// ===== Every thread of the process =====
// The host's threads as the kernel lists them (/proc/self/task), in its
// order, the monitor's own left out: up to `most` ids into tids; how many.
int process_threads(int *tids, int most);
// A thread's name (comm), "-" for none.
void thread_name(int tid, char *buf, std::size_t size);
// What thread tid is doing, from /proc/self/task/TID/syscall, in words
// ("running", the name of the system call it waits in, "blocked"), with its
// stack pointer and program counter where the kernel tells them (0 else).
enum : int { activity_unknown, activity_running, activity_waiting, activity_blocked };
int thread_activity(int tid, char *buf, std::size_t size, std::uintptr_t *sp, std::uintptr_t *pc);
// THREADS in a non-stop session: every host thread with what it is doing.
void list_running_threads();

// In a child of fork(): the lock and the condition variable made anew, no prompt
// open, no thread waiting; dbg_init's thread is the child's only when the
// child is a copy of it.
void threads_after_fork();
// Fork: the parent's side of the lock (taken before the fork,
// released after it in the parent).
void threads_before_fork();
// After threads_before_fork: whether the forking thread may write the
// records waiting (it holds the lock with no prompt open, or it is inside
// the monitor itself).
bool fork_holds_records();
void threads_after_fork_parent();

}  // namespace monitor

#endif  // MONITOR_THREADS_H
