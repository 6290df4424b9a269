// SPDX-License-Identifier: MIT
// checkpoint.h -- the checkpoint's watch check (watch mode S, T and A).
#ifndef MONITOR_CHECKPOINT_H
#define MONITOR_CHECKPOINT_H

#include "monitor.h"

namespace monitor {

int watch();
void wtch_rpt(std::int32_t old, void *ptr);
// Watch mode H: what a trap of one of the watchpoints does (hw_init).
void watch_stop(int slot, std::uint32_t gen, void *context);

}  // namespace monitor

#endif  // MONITOR_CHECKPOINT_H
