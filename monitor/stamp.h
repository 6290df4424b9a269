// SPDX-License-Identifier: MIT
// stamp.h -- the stamp that trace records begin with (STAMP): the local
// time, the id of the thread that wrote the record, both, or nothing.
#ifndef MONITOR_STAMP_H
#define MONITOR_STAMP_H

#include <cstddef>

#include "settings.h"

namespace monitor {

enum : int {
  stamp_off = 0,     // O: records as they are without a stamp (the default)
  stamp_time = 1,    // T: "YYYY-MM-DD HH:MM:SS.uuuuuu "
  stamp_thread = 2,  // I: "[tid] "
  stamp_both = 3,    // B: the time, then the thread
};

// The stamp of the records written now is the setting record_stamp
// (settings.h): set at the prompt; read by a checkpoint under the lock,
// after any prompt has closed.

// The stamp of a letter (O, T, I or B, in either case), or -1.
int stamp_of_letter(int ch);
// The letter of a stamp.
char stamp_letter(int stamp);

// Writes the stamp of a record made now by this thread into buf (at least
// stamp_max bytes): its text, NUL-terminated, which ends with a space unless
// it is empty; returns its length.  Called under the monitor's lock.
constexpr std::size_t stamp_max = 64;
std::size_t stamp_text(char *buf);

}  // namespace monitor

#endif  // MONITOR_STAMP_H
