// checkpoint.h -- the checkpoint's watch check (watch mode S, T and A).
#ifndef MONITOR_CHECKPOINT_H
#define MONITOR_CHECKPOINT_H

#include "monitor.h"

namespace monitor {

int watch();
void wtch_rpt(std::int32_t old, void *ptr);

}  // namespace monitor

#endif  // MONITOR_CHECKPOINT_H
