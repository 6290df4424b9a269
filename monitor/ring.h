// SPDX-License-Identifier: MIT
// ring.h -- the flight recorder: the last trace records, in every trace mode,
// kept in one buffer per recording thread.
#ifndef MONITOR_RING_H
#define MONITOR_RING_H

#include <cstdint>

#include "monitor.h"

namespace monitor {

// Every trace record written, in every trace mode, is kept in the buffer of
// the thread that made it; each buffer holds the last n records of its
// thread (each up to ring_text characters), and RING lists the last n of
// all threads, merged by their stamps.  In trace mode R the records are
// kept there only, unformatted.

constexpr int ring_default = 64;     // records kept per thread after dbg_init
constexpr int ring_most = 4096;      // the largest ring
constexpr int ring_text = 255;       // characters kept of one record
constexpr int ring_buffers = 64;     // buffers: 0 is shared (written under the lock), 1... a thread's each

// Empties the ring and gives it its default size (dbg_init).
void ring_reset();
// Empties the ring and gives it room for n records per thread (0: off),
// allocated now so that no record allocates; false when n is out of range
// or there is no memory (then nothing changed).
bool ring_resize(int n);
// Keeps the record "\n<label> <message>" (label null: "(null)") made now by
// this thread, under the monitor's lock; `stamp` is the record's STAMP (its
// text is made when the record is listed).
void ring_keep(const char *label, int stamp, const char *format, va_list args);
// Keeps a record's text as it was written (len bytes), up to ring_text.
void ring_keep_text(const char *text, std::size_t len);
// Writes the last n records of all threads, oldest first, merged by their
// stamps, as they were written.  Waits for records being written outside
// the lock to end.
void ring_list(FILE *f);
// The same in the crash handler: waits for nothing, and skips a record
// that is being written.
void ring_list_now(FILE *f);

// ===== Records without the lock =====
// A checkpoint whose decision is "trace, no stop, no watch" under settings
// that the last locked record found to allow it (trace mode R, TSKIP 0,
// GRAN 1, no watch at trace points) keeps its record in its own thread's
// buffer without the monitor's lock.

// The generation of the settings (settings_generation) under which a
// record may be kept without the lock; any other value: none.
std::uint64_t ring_unlocked_generation();
// Called under the lock by a record in trace mode R, or in trace mode B
// while its flushing thread runs (`for_file`), that found the settings to
// allow records without it.
void ring_allow_unlocked(std::uint64_t generation, bool for_file = false);
// True in a thread that is writing a record outside the lock (a signal
// handler that interrupted it asks): a checkpoint there returns at once, as
// one inside the monitor does, since waiting for that record would never end.
bool ring_writing();
// Waits until no thread writes a record outside the lock, and lets none
// start until a locked record allows it again.
void ring_quiesce();
// Keeps the record of a checkpoint decided under generation `generation`
// in this thread's buffer, without the lock, when its trace point is
// selected (trace_point_selected, records.h: counted here); false when it
// must take the locked path (no buffer, the settings changed), before it
// counted.  A record reached from a signal handler that interrupted this
// thread's own record does nothing (true) in mode R, and takes the locked
// path in mode B.  In mode B the record is kept for the file: it waits
// while its buffer is full of records the file has not taken yet, and a
// record that its slot cannot hold whole (a %s longer than a slot keeps,
// %m, wide arguments, field widths past 1000) takes the locked path
// instead (mode B allows no counting: TSKIP 0, GRAN 1).
bool ring_keep_unlocked(std::uint64_t generation, const char *label, int stamp,
                        const char *format, va_list args);

// ===== Mode B: the records for the file =====
// A record kept for the file stays in its buffer until the file has taken
// it: ring_take_file formats it there, as the console would have shown it
// (its stamp's text made then), and only then may its slot be written again.

// Calls take(ctx, text, len) for every record kept for the file and not yet
// taken, from every buffer, merged by their stamps (each buffer's in its
// own order), and marks them taken; returns how many.  `settle` waits first
// for records being written to end, and stops further ones until a locked
// record allows them again (then no record for the file is left anywhere);
// `may_wait`: false in the crash handler, which waits for nothing (a
// record being written is left).  The caller keeps other callers off.
int ring_take_file(void (*take)(void *ctx, const char *text, std::size_t len), void *ctx,
                   bool settle, bool may_wait);
// Whether records for the file may be in the buffers (since the last
// ring_take_file that settled).
bool ring_file_pending();
// The flushing thread's nap: returns after `ns`, or sooner when a thread
// finds its buffer half full of records for the file.
void ring_file_nap(long ns);

// ===== Reading the buffers from another thread =====
// Each buffer's records are numbered from 0 in the order its thread made
// them; a slot holds record k while its sequence word is 2k + 2 (odd while
// it is written), so a reader copies a record and checks the word again:
// a record overwritten meanwhile, or no longer kept, reads as absent.

// A record copied out of a buffer.
struct ring_record {
  std::uint64_t number;  // its number in its buffer
  std::uint64_t stamp;   // the clock of ring_clock when it was made
  int tid;               // the kernel's id of the thread that made it
  int buffer;            // the buffer it came from
  char text[ring_text + 1];  // as the console would show it, stamp included, NUL-terminated
  std::size_t len;
};
// The records ever written into buffer b (the next one's number); 0 for a
// buffer out of range.
std::uint64_t ring_written(int b);
// The oldest record number of buffer b that may still be kept.
std::uint64_t ring_oldest(int b);
// Copies record `number` of buffer b, formatted, into *out; false when it
// is not kept (not written yet, overwritten, or being written).
bool ring_copy(int b, std::uint64_t number, ring_record *out);

// The clock that orders records: the processor's counter where the kernel
// keeps time with it (clock source tsc), else CLOCK_MONOTONIC.
std::uint64_t ring_clock();

// In a child of fork(): the buffers of the parent's other threads end (they
// stay listable), and the calling thread keeps its own; the records for
// the file that they hold are the parent's to write.
void ring_after_fork();

}  // namespace monitor

#endif  // MONITOR_RING_H
