// SPDX-License-Identifier: MIT
// journal.h -- trace mode J: every trace record as one structured entry of
// the systemd journal, and the crash report as one more.  libsystemd is
// loaded when TRCMD J first asks for it, never linked into the host.
#ifndef MONITOR_JOURNAL_H
#define MONITOR_JOURNAL_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include <monitor/dbg.h>

namespace monitor {

// The journal's native socket, where journald listens.
constexpr const char *journal_socket = "/run/systemd/journal/socket";

// Made ready for records (TRCMD J, at the prompt): libsystemd loaded and its
// sd_journal_sendv found (once; they stay), and the journal's socket taking
// connections now.  False when the monitor was built without libsystemd,
// the library cannot be loaded (or the dynamic loader is held up for 2 s by
// a thread inside dlopen), or nobody listens at the socket.
bool journal_open();

// One trace record as one entry: MESSAGE "<name> <message>", `name` being
// the label as the record shows it ("(null)" for a null one, after its stamp
// with STAMP): `text` (len bytes) when the record is formatted already, else
// made here from name, format and args, without the newline that ends the
// format; PRIORITY=7, MONITOR_LABEL (left out for a null label),
// MONITOR_LEVEL, CODE_FILE, CODE_LINE and CODE_FUNC from the site when the
// checkpoint came through the dbg macro (site not null), TID,
// SYSLOG_IDENTIFIER, and MONITOR_ARG1 ... MONITOR_ARGn, the values of the
// format's conversions as text (up to 32 of them).  Called under the monitor's lock; allocates
// nothing.  False when the journal did not take the entry.
bool journal_record(const char *text, std::size_t len, const char *name, const char *label,
                    int level, const dbg_site *site, const char *format, va_list args);

// The crash report as one entry of PRIORITY=2: the FAULT line as MESSAGE,
// the backtrace and the last records in MONITOR_BACKTRACE and
// MONITOR_LAST_RECORDS (each without its leading newline).  The report
// writes those two into the streams that journal_fault_begin opens (false,
// and no streams, unless a journal_open has succeeded: nothing is loaded
// here), and journal_fault_send closes them and sends the entry.
struct fault_streams {
  FILE *backtrace;  // the backtrace, as the report writes it
  FILE *records;    // the last records, as the report writes them
};
bool journal_fault_begin(fault_streams *f);
void journal_fault_send(fault_streams *f, const char *fault_line);

// For tests and the fuzzer: the library that journal_open loads from now on
// (null: libsystemd.so.0); one loaded before is forgotten.
void journal_library_for_tests(const char *soname);

// In a child of fork(): a loading of libsystemd that a thread of the parent was doing
// is not the child's.
void journal_after_fork();

}  // namespace monitor

#endif  // MONITOR_JOURNAL_H
