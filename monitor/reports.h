// SPDX-License-Identifier: MIT
// reports.h -- the STAT status report, and the listings that it shares with
// STOP, TRACE and WATCH.
#ifndef MONITOR_REPORTS_H
#define MONITOR_REPORTS_H

#include "monitor.h"

namespace monitor {

void status(const char *label);
// The same in a non-stop session, where no checkpoint is stopped.
void status_running();
// A pattern list ("STOPS AT:" for the stop list, else "TRACES AT:") with its
// slots that are not empty.
void list_list(const lst list);
// The three watch slots' addresses.
void list_watch();

}  // namespace monitor

#endif  // MONITOR_REPORTS_H
