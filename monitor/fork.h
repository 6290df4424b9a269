// SPDX-License-Identifier: MIT
// fork.h -- a child of fork(): the handlers that the monitor installs with
// pthread_atfork, and what each subsystem resets in the child.
#ifndef MONITOR_FORK_H
#define MONITOR_FORK_H

namespace monitor {

// Installs the fork handlers, once (dbg_init).  Before a fork the monitor's
// lock is taken, so that no thread of the parent is half-way through an
// update; the parent releases it afterwards.  The child, whose only thread
// is a copy of the one that forked, calls one reset for each subsystem, which
// that subsystem's header declares (threads_after_fork, console_after_fork ...).
void fork_init();

// True in a child of fork() made after dbg_init: its monitor is its
// parent's, and a dbg_init there only starts its socket console's listener
// (console_child_listen), keeping the settings, with no prompt and no
// DBG_COMMANDS.
bool fork_child();

}  // namespace monitor

#endif  // MONITOR_FORK_H
