// SPDX-License-Identifier: MIT
// tracefile.h -- the trace file: TRCMD's opening and the records appended to it.
#ifndef MONITOR_TRACEFILE_H
#define MONITOR_TRACEFILE_H

#include "monitor.h"

namespace monitor {

extern FILE *trc_stream;              // trace file left open by TRCMD, or null
extern char trc_name[name_max + 1];   // name of the trace file last opened

// dbg_init: the file of mode B gets its records and is closed; a stream
// that an earlier start left open is forgotten, as it is.
void tracefile_start();

// TRCMD, once the trace mode is set: a file that mode B kept open gets its
// records and is closed, and so is a stream that an earlier TRCMD left open.
// The name of the file to open then (filename, or TRACE.DAT when it is
// empty), or null when the trace mode writes no file (modes other than F, A
// and B).
const char *trace_file_begin(const char *filename);
// Opens the trace file `name`, replacing it or appending to it; in mode B it
// stays open as the kept file.  Where it cannot be opened, the trace mode
// becomes C and the message says so.  (Whether a file there may be written
// is the operator's answer, asked before: dialog.h.)
void oc_tracefile(const char *name, bool append);
bool trc_record(const char *text, std::size_t len, const char *label, const char *format,
                va_list args);

// Trace mode B: the file that TRCMD B opened stays open, and records go to
// it through a buffer of 64 KiB, written whole records at a time.  Every
// call but trc_kept_final runs under the lock of the checkpoints or at a
// prompt.
// A record (as trc_record takes it) into the buffer; false when no file is open.
bool trc_kept_record(const char *text, std::size_t len, const char *label, const char *format,
                     va_list args);
// Writes the records waiting (every prompt, QUIT).
void trc_kept_flush();
// Writes them and closes the file (TRCMD, dbg_init).
void trc_kept_close();
// Writes them at exit or in the crash handler, with the lock if it comes soon.
void trc_kept_final();

// In a child of fork(): mode B's file stays the child's, with an empty buffer (the
// parent writes the records it holds) and no flushing thread.
void tracefile_after_fork();

}  // namespace monitor

#endif  // MONITOR_TRACEFILE_H
