// SPDX-License-Identifier: MIT
// watch.h -- the watch check: the watch slots compared with their old values
// at a checkpoint (watch modes S, T and A), and the report of a change.
#ifndef MONITOR_WATCH_H
#define MONITOR_WATCH_H

#include <cstdint>

namespace monitor {

// Reads every watch slot that is on; for each whose word changed, writes
// the report ("WATCH: ...") and takes the new value as the old one.  1 when
// nothing changed (a slot that is off or cannot be read counts as
// unchanged), 0 when a report was written.  Under the monitor's lock.
int watch();
// Writes the report of the word at ptr, whose old value was `old`, as it
// reads now.
void wtch_rpt(std::int32_t old, void *ptr);
// Writes the report of a change at ptr from `old` to `now` (watch mode H's
// trap, which read `now` itself).
void watch_report(std::int32_t old, std::int32_t now, void *ptr);

}  // namespace monitor

#endif  // MONITOR_WATCH_H
