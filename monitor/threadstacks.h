// SPDX-License-Identifier: MIT
// threadstacks.h -- the stacks of the host's threads while they run
// (threadstacks.cpp): the signal that asks a running thread for its
// registers and the top of its stack (DBG_BT_SIGNAL).
#ifndef MONITOR_THREADSTACKS_H
#define MONITOR_THREADSTACKS_H

namespace monitor {

// dbg_init: the handler of DBG_BT_SIGNAL (default SIGRTMAX-1, a name or a
// number) put in place, unless the host has one of its own there.
void thread_stacks_init();
// In a child of fork(): nothing asked.
void thread_stacks_after_fork();

}  // namespace monitor

#endif  // MONITOR_THREADSTACKS_H
