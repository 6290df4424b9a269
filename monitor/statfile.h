// SPDX-License-Identifier: MIT
// statfile.h -- the status file: SAVE and LOAD.
#ifndef MONITOR_STATFILE_H
#define MONITOR_STATFILE_H

#include "monitor.h"

namespace monitor {

void dbg_save(const char *filename);
void dbg_load(const char *filename);

}  // namespace monitor

#endif  // MONITOR_STATFILE_H
