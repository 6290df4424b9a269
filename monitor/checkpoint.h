// SPDX-License-Identifier: MIT
// checkpoint.h -- the trap of watch mode H, an entry of the checkpoint's
// (dbg and the sites' entries are the host interface, <monitor/dbg.h>).
#ifndef MONITOR_CHECKPOINT_H
#define MONITOR_CHECKPOINT_H

#include "monitor.h"

namespace monitor {

// Watch mode H: what a trap of one of the watchpoints does (hw_init).
void watch_stop(int slot, std::uint32_t gen, void *context);

}  // namespace monitor

#endif  // MONITOR_CHECKPOINT_H
