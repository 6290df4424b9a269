// SPDX-License-Identifier: MIT
// reports.h -- the STAT status report.
#ifndef MONITOR_REPORTS_H
#define MONITOR_REPORTS_H

#include "monitor.h"

namespace monitor {

void status(const char *label);
// The same in a non-stop session, where no checkpoint is stopped.
void status_running();

}  // namespace monitor

#endif  // MONITOR_REPORTS_H
