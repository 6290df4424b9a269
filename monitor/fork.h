// fork.h -- a child of fork(): the handlers that the monitor installs with
// pthread_atfork, and what each subsystem resets in the child.
#ifndef MONITOR_FORK_H
#define MONITOR_FORK_H

namespace monitor {

// Installs the fork handlers, once (dbg_init).  Before a fork the monitor's
// lock is taken, so that no thread of the parent is half-way through an
// update; the parent releases it afterwards.  The child, whose only thread
// is a copy of the one that forked, calls one reset for each subsystem below.
void fork_init();

// ===== The child's resets, one for each subsystem =====
// Each sets up anew what the child cannot share with its parent: locks that
// threads of the parent may have held, state that names those threads, and
// descriptors that are the parent's alone.  The settings stay as they were.

// threads.cpp: the lock and the condition variable made anew, no prompt
// open, no thread waiting; dbg_init's thread is the child's only when the
// child is a copy of it.
void threads_after_fork();
// checkpoint.cpp: the published word without the all-stop and the break-in.
void settings_after_fork();
// sites.cpp: the lock of the objects' list made anew.
void sites_after_fork();
// backtrace.cpp: the lock of the loading made anew (a thread of the parent
// may have been loading; the child loads again if it had not finished).
void bt_after_fork();
// journal.cpp: a loading of libsystemd that a thread of the parent was doing
// is not the child's.
void journal_after_fork();
// console.cpp: a standard-input console (or a terminal) stays the child's; a
// socket console is closed in the child, which then has none.
void console_after_fork();
// hwwatch.cpp: the events of watch mode H are the parent's (the kernel gives
// a child process none): their descriptors are closed, and the child's
// watch mode is O.
void hw_after_fork();
// tracefile.cpp: mode B's file stays the child's, with an empty buffer (the
// parent writes the records it holds) and no flushing thread.
void tracefile_after_fork();

// threads.cpp: the parent's side of the lock (taken before the fork,
// released after it in the parent).
void threads_before_fork();
void threads_after_fork_parent();

}  // namespace monitor

#endif  // MONITOR_FORK_H
