// SPDX-License-Identifier: MIT
// ring.h -- the flight recorder: the last trace records, in every trace mode,
// kept in one buffer per recording thread.
#ifndef MONITOR_RING_H
#define MONITOR_RING_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "monitor.h"
#include "records.h"  // record_source

namespace monitor {

// Every trace record written, in every trace mode, is kept in the buffer of
// the thread that made it, in one structured form: its site and label, its
// level, the plan of its format and the values of its arguments (strings
// copied), its stamp and its number in the buffer.  Each buffer holds the
// last n records of its thread (each listed up to ring_text characters);
// RING lists the last n of all threads, merged by their stamps, and the
// crash report, the followers and mode B's flushing thread read the same
// records.

constexpr int ring_default = 64;     // records kept per thread after dbg_init
constexpr int ring_most = 4096;      // the largest ring
constexpr int ring_text = 255;       // characters kept of one record
constexpr int ring_buffers = 64;     // buffers: 0 is shared (written under the lock), 1... a thread's each

// Empties the ring and gives it its default size (dbg_init).
void ring_reset();
// Empties the ring and gives it room for n records per thread (0: RING
// and the crash report list none, but each buffer keeps ring_default for
// the followers),
// allocated now so that no record allocates; false when n is out of range
// or there is no memory (then nothing changed).  Waits until no thread
// writes outside the lock and no reader on another thread reads the old
// buffers, which are unmapped only then.
bool ring_resize(int n);
// Keeps the record of a checkpoint made now by this thread, under the
// monitor's lock.  `stamp` is the record's STAMP: its text is made from
// the record's own clock when the record is listed.
void ring_keep(const record_source &src, int stamp, const char *format, va_list args);
// Writes the last n records of all threads, oldest first, merged by their
// stamps, as the console shows them.  Waits for records being written
// outside the lock to end.
void ring_list(FILE *f);
// The same in the crash handler: waits for nothing, and skips a record
// that is being written.
void ring_list_now(FILE *f);

// ===== Records without the lock =====
// A checkpoint whose decision is "trace, no stop, no watch" under settings
// that the last locked record found to allow it (trace mode R or C, TSKIP
// 0, GRAN 1, no watch at trace points) keeps its record in its own
// thread's buffer without the monitor's lock.

// The generation of the settings (settings_generation) under which a
// record may be kept without the lock; any other value: none.
std::uint64_t ring_unlocked_generation();
// Called under the lock by a record that found the settings to allow
// records without it; `for_file`: records of trace mode B, while its
// flushing thread runs (none with the ring off).
void ring_allow_unlocked(std::uint64_t generation, bool for_file = false);
// True in a thread that is writing a record outside the lock (a signal
// handler that interrupted it asks): a checkpoint there returns at once, as
// one inside the monitor does, since waiting for that record would never end.
bool ring_writing();
// Waits until no thread writes a record outside the lock, and lets none
// start until a locked record allows it again: called under the lock
// before anything that such a record uses is replaced (the ring, the
// console's stream), and before a stop's message.
void ring_quiesce();

// A record being written into a buffer: taken (ring_write_begin), filled
// (ring_write_fill), then stamped and made visible to readers at once
// (ring_write_publish), and let go (ring_write_end).  Between begin and
// end an unlocked writer's buffer is marked busy, so that ring_quiesce
// waits for it: whatever it uses meanwhile stays valid.
struct ring_pending {
  int buffer;            // the buffer; -1: none
  bool unlocked;         // outside the monitor's lock (its buffer is marked busy)
  bool skip;             // nothing is kept, nothing is to be written: reached from a
                         // signal handler inside this thread's own unlocked record, or
                         // a trace point that TSKIP or GRAN passes over
  std::uint64_t number;  // its number in the buffer
  void *slot;
};
// Under the lock (unlocked false): always true.  Outside it, for a record
// decided under `generation`: false when the record must take the locked
// path (no buffer of its own, the settings changed), before it counted;
// true with skip set when it was reached from a signal handler that
// interrupted this thread's own unlocked record, or when its trace point is
// not selected (trace_point_selected, records.h: counted here).  With the
// ring without memory nothing is kept, but an unlocked writer is still
// marked busy.
bool ring_write_begin(ring_pending *w, bool unlocked, std::uint64_t generation);
void ring_write_fill(ring_pending *w, const record_source &src, int stamp, const char *format,
                     va_list args);
// Its stamp is ring_clock now (above its buffer's last one, and above
// *after, which it then becomes, when `after` is given: the last stamp
// taken under a lock that the caller holds); `shown_real` (CLOCK_REALTIME
// ns, 0 for none) is the time that its stamp's text was made of on the
// console, so that a listing shows the same text.
void ring_write_publish(ring_pending *w, std::int64_t shown_real,
                        std::atomic<std::uint64_t> *after);
void ring_write_end(ring_pending *w);
// Keeps a record outside the lock (begin, fill, publish, end); false when
// it must take the locked path.  In mode B the record is kept for the
// file: it waits first while its buffer is full of records the file has
// not taken yet, and a record that its slot cannot hold whole (a %s of
// ring_text characters or more, %m, wide arguments, a field wider than
// 1000) takes the locked path instead.
bool ring_keep_unlocked(std::uint64_t generation, const record_source &src, const char *format,
                        va_list args);

// The lane: once a record went the unlocked way in a thread, under
// settings of generation G, the thread's next records under G may be made
// straight from a literal site's entry (checkpoint.cpp, kept_in_lane), past
// the checkpoint's decision (which the site's silence word holds) and all
// that the first record did once for the thread (its buffer, its alternate
// stack, the hand-over from the lock).  ring_lane_generation: G; any other
// value (~0 before the first): none.  ring_keep_lane keeps a record of trace
// mode R as ring_keep_unlocked would, or returns false with nothing done
// (counted nothing, written nothing).  It leaves errno as it found it.
namespace ring_owner {
extern __thread std::uint64_t lane_generation __attribute__((tls_model("initial-exec")));
extern __thread int lane_mode __attribute__((tls_model("initial-exec")));
}
inline std::uint64_t ring_lane_generation() { return ring_owner::lane_generation; }
// The trace mode of the lane's settings (mode_ring, mode_console or
// mode_buffered): the lane's own, so that it reads no setting before its
// record's mark has found the settings still standing.
inline int ring_lane_mode() { return ring_owner::lane_mode; }
// After a record of this thread went the unlocked way under `generation`,
// in trace mode `mode`.
inline void ring_lane_open(std::uint64_t generation, int mode) {
  ring_owner::lane_generation = generation;
  ring_owner::lane_mode = mode;
}
bool ring_keep_lane(std::uint64_t generation, const record_source &src, const char *format,
                    va_list args);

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
// *fullest (when given) becomes the share of its ring that the fullest
// buffer held for the file when the look began (0 to 1).
int ring_take_file(void (*take)(void *ctx, const char *text, std::size_t len), void *ctx,
                   bool settle, bool may_wait, double *fullest = nullptr);
// Whether records for the file may be in the buffers (since the last
// ring_take_file that settled).
bool ring_file_pending();
// The flushing thread's nap: returns after `ns`, or sooner when a thread
// finds its buffer half full of records for the file.
void ring_file_nap(long ns);

// ===== Reading the buffers from another thread =====
// Each buffer's records are numbered from 0 in the order its threads made
// them (a buffer taken by another thread, or a ring resized, goes on
// counting); a slot holds record k while its sequence word is 2k + 2 (odd
// while it is written), so a reader copies a record and checks the word
// again: a record overwritten meanwhile, or no longer kept, reads as absent.

// A record copied out of a buffer.
struct ring_record {
  std::uint64_t number;  // its number in its buffer
  std::uint64_t stamp;   // the clock of ring_clock when it was made
  int tid;               // the kernel's id of the thread that made it
  int buffer;            // the buffer it came from
  int level;             // its checkpoint's level
  const dbg_site *site;  // its site, when it came through the dbg macro
  std::int64_t real_ns;  // when it was made: CLOCK_REALTIME, ns
  std::int64_t mono_ns;  // the same moment on CLOCK_MONOTONIC (ns; from a cursor,
                         // never before that of the record it gave before of that buffer)
  char text[ring_text + 1];  // as the console would show it, stamp included, NUL-terminated
  std::size_t len;
  alignas(16) unsigned char kept[512];  // the record as its buffer kept it (ring_json)
};
// The records ever written into buffer b (the next one's number); 0 for a
// buffer out of range.
std::uint64_t ring_written(int b);
// The oldest record number of buffer b that may still be kept.
std::uint64_t ring_oldest(int b);
// Copies record `number` of buffer b, formatted, into *out; false when it
// is not kept (not written yet, overwritten, or being written).
bool ring_copy(int b, std::uint64_t number, ring_record *out);
// A record copied out as the JSON line of trace mode L (its newline
// included), into buf (size bytes, at least json_room_least); its length.
std::size_t ring_json(const ring_record &rec, char *buf, std::size_t size);

// A reader's place in every buffer: the next record it takes of each.
struct ring_cursor {
  std::uint64_t next[ring_buffers];
  std::int64_t last_mono[ring_buffers];  // mono_ns of the last record it gave of each
};
// The cursor at the records that RING would list now (the last n of all
// threads), so that the next ones read are those, then every later one.
void ring_cursor_at_list(ring_cursor *c);
// The next record after the cursor, of all buffers, in the order of their
// stamps, into *out; false when there is none yet.  Records overwritten
// before the cursor reached them are added to *lost.
bool ring_next(ring_cursor *c, ring_record *out, std::uint64_t *lost);
// Records written after the cursor that it has not taken yet.
std::uint64_t ring_unread(const ring_cursor *c);

// The clock that orders records: the processor's counter where the kernel
// keeps time with it (clock source tsc), else CLOCK_MONOTONIC.
std::uint64_t ring_clock();

// In a child of fork(): the buffers of the parent's other threads end (they
// stay listable), and the calling thread keeps its own; the records for
// the file that they hold are the parent's to write.
void ring_after_fork();

}  // namespace monitor

#endif  // MONITOR_RING_H
