// SPDX-License-Identifier: MIT
// reports.h -- the STAT status report.
#ifndef MONITOR_REPORTS_H
#define MONITOR_REPORTS_H

#include "monitor.h"

namespace monitor {

void status(const char *label);

}  // namespace monitor

#endif  // MONITOR_REPORTS_H
