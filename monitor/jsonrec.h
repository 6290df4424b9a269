// SPDX-License-Identifier: MIT
// jsonrec.h -- trace records as JSON: the object of one record for JSON
// lines (TRCMD L), the events of a timeline in the trace event format
// (TRCMD P), and the JSON strings that both write, valid whatever the bytes.
// Each function is a function of one record: it writes into the buffer it is
// given, allocates nothing, and keeps no state but a thread's cache of the
// second last turned into local time.
#ifndef MONITOR_JSONREC_H
#define MONITOR_JSONREC_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <monitor/dbg.h>

#include "format.h"
#include "jsonstr.h"

namespace monitor {

// The id of this process (cached; a child of fork asks again).
int process_id();
void jsonrec_after_fork();

// What a structured output tells of one trace record.
struct record_fields {
  std::int64_t real_ns;     // when it was made: CLOCK_REALTIME, ns
  std::int64_t mono_ns;     // the same moment on CLOCK_MONOTONIC, ns
  int pid;                  // the process
  int tid;                  // the kernel's id of the recording thread
  const char *thread;       // the thread's name ("" when it has none)
  const char *label;        // the label as the host gave it; null: a null label
  int level;                // the checkpoint's level
  const char *file;         // the site's __FILE__; null when the checkpoint did not
                            // come through the dbg macro
  int line;                 // the site's __LINE__ (with file)
  const char *func;         // the site's __func__; null when not known
  const char *message;      // the record's text: no label, stamp, nor the newline
  std::size_t message_len;  // before or after it; its bytes
};

// The fields of a record made now by this thread, at a checkpoint of this
// label, level and site (null for a call of the function dbg itself);
// `thread` receives the thread's name, and message is left empty.
void record_fields_now(record_fields *r, const char *label, int level, const dbg_site *site,
                       char (&thread)[16]);

// The message of a record from the text that its format made: one leading
// and one trailing newline left off.
void record_message(record_fields *r, const char *text, std::size_t len);

// Every function below writes one whole JSON value into buf (size bytes, at
// least json_room_least) and returns its length; a value that does not fit
// is cut soundly (a string ends early, the rest of an object or array is left
// off) and *cut says so.

constexpr std::size_t json_room_least = 512;

// The JSON line of a record: {"time", "mono_ns", "pid", "tid", "thread",
// "label", "level", "file", "line", "func", "message", "args"} and a newline.
// "args" are the values of the format's conversions, taken from args (which
// is not used up): numbers for integers and floating values ("nan", "inf",
// "-inf" as strings), strings for %s, %c, %m and the wide conversions, %p as
// the monitor prints an address; null for a null %s.
std::size_t json_line(char *buf, std::size_t size, const record_fields &r, const char *format,
                      va_list args, bool *cut);

// Trace events (the JSON object of one, without the "," between events):
// the record as an instant event on its thread's track ("name" its label,
// "ts" in microseconds of CLOCK_MONOTONIC, "args" message, level, file, line).
std::size_t trace_instant(char *buf, std::size_t size, const record_fields &r, bool *cut);
// The metadata event that names a process (process_name, tid = pid) or a
// thread (thread_name).
std::size_t trace_name_event(char *buf, std::size_t size, bool process, int pid, int tid,
                             const char *name, bool *cut);
// A stop as a complete event "STOPPED AT <label>" on the thread's track,
// from `from_ns` to `to_ns` (CLOCK_MONOTONIC).
std::size_t trace_stop(char *buf, std::size_t size, const char *label, int pid, int tid,
                       std::int64_t from_ns, std::int64_t to_ns, bool *cut);

// The values of a format's conversions, in order, each handed to `each`
// (text valid during the call): value_number with a JSON number's text
// (integers; floating values in as few digits as read back the same, with a
// '.' whatever the locale), value_string with the bytes of a %s (to its
// precision), a %c, a %p as the monitor prints an address, %m's text, a
// wide conversion as it prints, and "nan", "inf", "-inf"; value_null with
// "(null)" for a null %s.  %% and %n give none; the walk ends at a
// conversion that does not parse or names its argument by position.  The
// arguments are read from a copy of args.
enum : int { value_number, value_string, value_null };
typedef void (*value_fn)(void *ctx, int kind, const char *text, std::size_t len);
void conversion_values(const char *format, va_list args, int saved_errno, value_fn each, void *ctx);
// The same for one conversion of this kind with its arguments fetched.
void conversion_value(const conv_form &c, int kind, const conv_args &a, int saved_errno,
                      value_fn each, void *ctx);

// json_line for a record whose values are not in a va_list (a record kept
// in the ring): `walk` hands each value to `each`, in order, as
// conversion_values does; null: no "args".
typedef void (*value_walk)(void *ctx, value_fn each, void *each_ctx);
std::size_t json_line_walk(char *buf, std::size_t size, const record_fields &r, value_walk walk,
                           void *ctx, bool *cut);

}  // namespace monitor

#endif  // MONITOR_JSONREC_H
