// SPDX-License-Identifier: MIT
// records.h -- a checkpoint's trace record, sent to the outputs that the
// trace mode names: the console, the ring, the trace file (modes F, A and
// the kept file of B), the journal (J).
#ifndef MONITOR_RECORDS_H
#define MONITOR_RECORDS_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct dbg_site;

namespace monitor {

// Where a record comes from, for the journal's fields: the checkpoint's own
// site record when it came through the dbg macro (else null), its label as
// the host gave it (null too), and its level.
struct record_source {
  const dbg_site *site;
  const char *label;
  int level;
};

// Writes the record of a checkpoint that the settings select, with the
// message made of format and args: stamped first when STAMP is on; on the
// console unless the label is null (and never in trace modes B and J).
// Called under the monitor's lock.  False when the trace file cannot be
// opened ("Cannot open" written): the checkpoint then ends at once.
bool write_record(const record_source &src, const char *format, va_list args);

// The record of a checkpoint decided "trace, no stop, no watch" under
// generation `generation` of the settings, made without the monitor's lock
// (trace modes R and C, ring.h's records without the lock); false when it
// must take the locked path.
bool write_record_unlocked(std::uint64_t generation, const record_source &src, const char *format,
                           va_list args);
// The same from a literal site's entry, in this thread's lane (ring.h), in
// trace mode C or B (`mode`, the lane's; mode R's is ring_keep_lane): the
// record under the lane's generation, or false with nothing done (a trace
// point that mode B hands over to the locked path is marked so:
// trace_point_take_ahead).  errno is left as it was.
bool write_record_lane(std::uint64_t generation, int mode, const record_source &src,
                       const char *format, va_list args);

// What a console above this layer hooks into the records (the socket
// console, when it starts listening): marks around a record's own bytes on
// the console (a non-stop session of monitor-console -n -c gets none).
struct record_hooks {
  void (*console_begin)();
  void (*console_end)();
};
void records_hook(const record_hooks *hooks);

// ===== The trace counters =====
// Every trace point (a checkpoint whose label is in the trace list and
// whose level passes) moves the trace skip count (TSKIP) and the every-n
// count (GRAN), and is recorded when both say so.  Where every trace point
// takes the lock, they are the settings' own counters (dbg_trc_skip,
// dbg_count), counted one after another.  While records are kept without
// the lock, trace points are *numbered* instead: each takes the next number
// of one atomic counter, and whether it is recorded follows from its number
// exactly as the counters would have said of the trace point with that
// place in one thread's run; the counters' values follow from how many
// numbers were taken.  Whatever reads or sets the counters (a prompt, a
// non-stop command, dbg_init) first calls trace_counts_hold, which gives
// the settings' counters back every trace point numbered so far.

// Counts this trace point; true when it is to be recorded.  Under the
// lock, or inside a record kept without it (ring_keep_unlocked).  While
// trace points are numbered and the counters do not move (TSKIP 0, GRAN
// 1), every one is, and nothing counts: records.cpp's flag says so.
namespace records_owner {
extern bool every_trace_point;
}
bool trace_point_counted();
inline bool trace_point_selected() {
  return records_owner::every_trace_point || trace_point_counted();
}
// A record without the lock that took its trace point's number, found it
// selected, and goes the locked way after all (mode B's file cannot take it
// from its slot) marks it so; the locked path of the same checkpoint takes
// the mark (trace_point_take_ahead) and writes the record without counting
// the trace point again.
void trace_point_selected_ahead();
bool trace_point_take_ahead();
// Under the lock, by a record that allows records without it next
// (ring_allow_unlocked): trace points are numbered from now on, from the
// settings' counters as they are now, until trace_counts_hold.
void trace_counts_share();
// Under the lock (or at the prompt, which no checkpoint passes): no record
// is kept without the lock until a locked record allows it again, and the
// settings' counters hold every trace point counted so far.
void trace_counts_hold();

}  // namespace monitor

#endif  // MONITOR_RECORDS_H
