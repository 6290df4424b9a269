// SPDX-License-Identifier: MIT
// fault.h -- the crash handler (DBG_FAULT).
#ifndef MONITOR_FAULT_H
#define MONITOR_FAULT_H

#include "monitor.h"

namespace monitor {

// Reads DBG_FAULT and installs the handler it asks for (dbg_init).
void fault_init();
// Gives this thread an alternate signal stack if the handler is installed
// and it has none yet (a checkpoint's slow part).
void fault_thread_ready();
// In a child of fork(): the thread that looks at the fault handlers is the
// parent's (a dbg_init of the child's starts its own).
void fault_after_fork();
// Where a signal struck: the program counter of its context.
void *signal_pc(void *context);

}  // namespace monitor

#endif  // MONITOR_FAULT_H
