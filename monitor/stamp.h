// SPDX-License-Identifier: MIT
// stamp.h -- the stamp that trace records begin with (STAMP): the local
// time, the id of the thread that wrote the record, both, or nothing.
#ifndef MONITOR_STAMP_H
#define MONITOR_STAMP_H

#include <cstddef>
#include <cstdint>

#include "settings.h"

namespace monitor {

enum : int {
  stamp_off = 0,     // O: records as they are without a stamp (the default)
  stamp_time = 1,    // T: "YYYY-MM-DD HH:MM:SS.uuuuuu "
  stamp_thread = 2,  // I: "[tid] "
  stamp_both = 3,    // B: the time, then the thread
};

// The stamp of the records written now is the setting record_stamp
// (settings.h): set at the prompt; read by a checkpoint after any prompt has
// closed (under the lock, or by a record made without it under the
// settings the lock last saw).

// The stamp of a letter (O, T, I or B, in either case), or -1.
int stamp_of_letter(int ch);
// The letter of a stamp.
char stamp_letter(int stamp);

// Writes the stamp of a record made now by this thread into buf (at least
// stamp_max bytes): its text, NUL-terminated, which ends with a space unless
// it is empty; returns its length.  Called under the monitor's lock.
constexpr std::size_t stamp_max = 64;
std::size_t stamp_text(char *buf);
// The same for a stamp of this kind.
std::size_t stamp_text(char *buf, int stamp);
// The same for a record of this thread made at real_ns (CLOCK_REALTIME, ns),
// on any thread, with or without the monitor's lock.
std::size_t stamp_text_real(char *buf, int stamp, std::int64_t real_ns);
// The text of a stamp of this kind for a record made at `sec`.`usec` (the
// epoch's seconds and microseconds) by thread `tid`, made when the record
// is listed.  With may_lock false (the crash handler) the local time is
// that of the offset from UTC last found, without the C library's lock.
std::size_t stamp_text_at(char *buf, int stamp, long long sec, long usec, int tid, bool may_lock);

}  // namespace monitor

#endif  // MONITOR_STAMP_H
