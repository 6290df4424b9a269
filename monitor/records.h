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

// What a console above this layer hooks into the records (the socket
// console, when it starts listening): marks around a record's own bytes on
// the console (a non-stop session of monitor-console -n -c gets none).
struct record_hooks {
  void (*console_begin)();
  void (*console_end)();
};
void records_hook(const record_hooks *hooks);

}  // namespace monitor

#endif  // MONITOR_RECORDS_H
