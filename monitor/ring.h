// SPDX-License-Identifier: MIT
// ring.h -- the flight recorder: the last trace records, in every trace mode.
#ifndef MONITOR_RING_H
#define MONITOR_RING_H

#include "monitor.h"

namespace monitor {

// Every trace record written, in every trace mode, is kept in a ring of the
// last n records (each up to ring_text characters); in trace mode R only there.

constexpr int ring_default = 64;     // records kept after dbg_init
constexpr int ring_most = 4096;      // the largest ring
constexpr int ring_text = 255;       // characters kept of one record

// Empties the ring and gives it its default size (dbg_init).
void ring_reset();
// Empties the ring and gives it room for n records (0: off), allocated now
// so that no record allocates; false when n is out of range or there is no
// memory (then nothing changed).
bool ring_resize(int n);
// Keeps the record "\n<label> <message>" (label null: "(null)").
void ring_keep(const char *label, const char *format, va_list args);
// Keeps a record's text as it was written (len bytes), up to ring_text.
void ring_keep_text(const char *text, std::size_t len);
// Writes the kept records, oldest first, as they were written.
void ring_list(FILE *f);

}  // namespace monitor

#endif  // MONITOR_RING_H
