// SPDX-License-Identifier: MIT
// tracefile.h -- the trace file: TRCMD's opening and the records appended to it.
#ifndef MONITOR_TRACEFILE_H
#define MONITOR_TRACEFILE_H

#include "monitor.h"

#include <cstdint>

#include <monitor/dbg.h>

namespace monitor {

extern FILE *trc_stream;              // trace file left open by TRCMD, or null
extern char trc_name[name_max + 1];   // name of the trace file last opened

// dbg_init: the file of mode B gets its records and is closed; a stream
// that an earlier start left open is forgotten, as it is.
void tracefile_start();

// TRCMD, once the trace mode is set: a file kept open (modes B, L and P)
// gets its records and is closed, and so is a stream that an earlier TRCMD
// left open.  The name of the file to open then (filename, or the mode's
// default, TRACE.DAT, TRACE.jsonl or TRACE.json, with %p replaced by the
// process's id and %% by %), or null when the trace mode writes no file, or
// when the name is too long (then it says "Cannot open" and the trace mode
// becomes C).
const char *trace_file_begin(const char *filename);
// Opens the trace file `name`, replacing it or appending to it; in modes B,
// L and P it stays open as the kept file, with the size cap (0: none) that
// parse_cap read from the word cap_text.  Where it cannot be opened, the
// trace mode becomes C and the message says so.  (Whether a file there may
// be written is the operator's answer, asked before: dialog.h.)
void oc_tracefile(const char *name, bool append, std::uint64_t cap = 0, const char *cap_text = "");
// The name with %p and %% replaced into out (size bytes); false when it does not fit.
bool expand_file_name(const char *typed, int pid, char *out, std::size_t size);
// A size cap: a number of bytes, or with K, M or G for powers of 1024; the
// cap and the text that STAT shows for it.  False when the word is none.
bool parse_cap(const char *word, std::uint64_t *cap, char (&text)[24]);
// The cap set, as STAT shows it, or null.
const char *trc_cap_word();
// The trace modes that keep the file open behind a buffer.
inline bool trace_kept(int mode) {
  return mode == mode_buffered || mode == mode_jsonl || mode == mode_timeline;
}
bool trc_record(const char *text, std::size_t len, const char *label, const char *format,
                va_list args);

// Trace modes B, L and P: the file that TRCMD opened stays open, and records
// go to it through a buffer of 64 KiB, written whole records at a time.
// Every call but trc_kept_final runs under the lock of the checkpoints or at
// a prompt.  With a cap, a file that the next record would take past it
// becomes file.1 (file.1 file.2, up to file.4) and a new one is begun.
// A record (as trc_record takes it) into the buffer; false when no file is open.
bool trc_kept_record(const char *text, std::size_t len, const char *label, const char *format,
                     va_list args);
// Modes L and P: the record of a checkpoint (its label as the host gave it,
// its level, its site or null) as a JSON line or a trace event; `text` is
// its message as the format made it (len bytes), or null when it was too
// long for the checkpoint's buffer.  False when no file is open.
bool trc_json_record(const char *label, int level, const dbg_site *site, const char *text,
                     std::size_t len, const char *format, va_list args);
// Every prompt: when it opens, and as it closes, when mode P writes the
// stop as an event of its own ("STOPPED AT label", from open to close).
void trc_prompt_opened();
void trc_prompt_closing(const char *label);
// Writes the records waiting (every prompt, QUIT).
void trc_kept_flush();
// Writes them and closes the file (TRCMD, dbg_init).
void trc_kept_close();
// Writes them at exit or in the crash handler, with the lock if it comes soon.
void trc_kept_final(bool in_crash = false);
// Whether mode B's flushing thread runs, and so takes the records that its
// threads keep for the file without the lock (ring.h); under the lock.
bool trc_takes_records();

// In a child of fork(): the kept file stays the child's, with an empty buffer (the
// parent writes the records it holds) and no flushing thread; a name with %p
// names the child's own file (opened at its first record), any other is the
// parent's, which the child never rotates.
void tracefile_after_fork();
// Before fork(): the records waiting are written, so that the file holds
// them (and a timeline its beginning) before a child writes to it.
void tracefile_before_fork();
// After fork() in the parent (the file's lock, held across it, let go).
void tracefile_after_fork_parent();

}  // namespace monitor

#endif  // MONITOR_TRACEFILE_H
