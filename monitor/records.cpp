// SPDX-License-Identifier: MIT
// records.cpp -- sending a checkpoint's trace record to its outputs.
#include "records.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <pthread.h>
#include <cstring>

#include "format.h"
#include "journal.h"
#include "jsonrec.h"
#include "monitor.h"
#include "settings.h"
#include "ring.h"
#include "stamp.h"
#include "tracefile.h"

namespace monitor {

// A record's text is made in one place (format_record) and sent in one
// (write_record) to the outputs that the trace mode names.  Every mode
// keeps the record in its thread's ring buffer, structured (ring.h); every
// mode but R also formats it once, and the console and the file take the
// same bytes.

// Bytes of a record that is formatted once, on the checkpoint's own stack;
// a longer one is written piece by piece, under the lock all the same.
constexpr std::size_t record_max = 2048;

// Formats "\n<name> <message>" into rec; its length, or 0 when it does not
// fit (then the record is written piece by piece, as streams take it).
static std::size_t format_record(char (&rec)[record_max], const char *name, const char *format,
                                 va_list args) {
  std::size_t n = std::strlen(name);
  if (n + 2 >= sizeof rec) return 0;
  rec[0] = '\n';
  std::memcpy(rec + 1, name, n);
  rec[n + 1] = ' ';
  std::size_t room = sizeof rec - (n + 2);
  va_list ap;
  va_copy(ap, args);
  int m = format_vsnprintf(rec + n + 2, room, format, ap);
  va_end(ap);
  if (m < 0 || static_cast<std::size_t>(m) >= room) return 0;
  return n + 2 + static_cast<std::size_t>(m);
}

// Formats "<name> <message>" into body; its length, or 0 when it does not
// fit.
template <std::size_t N>
static std::size_t format_record_body(char (&body)[N], const char *name, const char *format,
                                      va_list args) {
  std::size_t n = std::strlen(name);
  if (n + 1 >= N) return 0;
  std::memcpy(body, name, n);
  body[n] = ' ';
  std::size_t room = N - (n + 1);
  va_list ap;
  va_copy(ap, args);
  int m = format_vsnprintf(body + n + 1, room, format, ap);
  va_end(ap);
  if (m < 0 || static_cast<std::size_t>(m) >= room) return 0;
  return n + 1 + static_cast<std::size_t>(m);
}

// Writes a record too long for the buffer on stream f, piece by piece.
static void console_record_to(FILE *f, const char *label, const char *format, va_list args) {
  flockfile(f);
  putc_unlocked('\n', f);
  fputs_unlocked(label, f);
  putc_unlocked(' ', f);
  va_list ap;
  va_copy(ap, args);
  format_vfprintf(f, format, ap);
  va_end(ap);
  funlockfile(f);
}

static void console_record(const char *label, const char *format, va_list args) {
  console_record_to(dbg_stream, label, format, args);
}

// Writes the trace record of a selected trace point, named `name` (null:
// "(null)"), in every trace mode but R and C (write_record): on the console
// when `on_console` (never in modes B, L, P and J), in trace modes F and A
// in the trace file too, in mode B in the file kept open, in modes L and P
// as JSON in the file kept open, and in mode J in the journal.  False when
// the trace file cannot be opened: the checkpoint then ends at once.
static std::atomic<const record_hooks *> hooks;  // null until a console hooks in

void records_hook(const record_hooks *h) { hooks.store(h, std::memory_order_release); }

static inline bool write_named(const char *name, const record_source &src, bool on_console,
                               const char *format, va_list args) {
  char rec[record_max];
  if (!name) name = "(null)";
  std::size_t len = format_record(rec, name, format, args);
  if (dbg_trc_mode == mode_journal) {
    // The entry's MESSAGE is the record without its newline.
    if (!journal_record(len ? rec + 1 : nullptr, len ? len - 1 : 0, name, src.label, src.level,
                        src.site, format, args))
      std::fputs("\nCannot write journal", dbg_stream);
    return true;
  }
  if (dbg_trc_mode == mode_jsonl || dbg_trc_mode == mode_timeline) {
    // The message alone, after "\n<name> ".
    std::size_t skip = len ? std::strlen(name) + 2 : 0;
    va_list ap;
    va_copy(ap, args);
    bool opened = trc_json_record(src.label, src.level, src.site, len ? rec + skip : nullptr,
                                  len - skip, format, ap);
    va_end(ap);
    return opened;
  }
  bool kept = dbg_trc_mode == mode_buffered;
  if (on_console && !kept) {
    const record_hooks *h = hooks.load(std::memory_order_acquire);
    if (h) h->console_begin();
    if (len) std::fwrite(rec, 1, len, dbg_stream);
    else console_record(name, format, args);
    if (h) h->console_end();
  }
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all && !kept) return true;
  va_list ap;
  va_copy(ap, args);
  bool opened = kept ? trc_kept_record(len ? rec : nullptr, len, name, format, ap)
                     : trc_record(len ? rec : nullptr, len, name, format, ap);
  va_end(ap);
  return opened;
}

// The stamp of a record made now: CLOCK_REALTIME (ns) when the stamp shows
// the time, else 0.
static std::int64_t stamp_real(int stamp) {
  if (!(stamp & stamp_time)) return 0;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A stamped record (STAMP): the stamp goes before the label, as one name.  A
// label too long for the buffer keeps what fits of it.
static void stamped_name(char (&name)[record_max], int stamp, std::int64_t real,
                         const char *label) {
  std::size_t n = stamp_text_real(name, stamp, real);
  if (!label) label = "(null)";
  std::size_t len = strnlen(label, sizeof name - 1 - n);
  std::memcpy(name + n, label, len);
  name[n + len] = '\0';
}

// The last stamp taken under the console stream's lock.
static std::atomic<std::uint64_t> console_last_stamp;

// The record of trace mode C: formatted before any lock, then written with
// the console stream's lock alone held (and the monitor's, when the record
// came that way).  Its stamp, by which RING orders it, is taken under the
// stream's lock, so that RING lists the records in the order the console
// got them, and the ring shows the stamp's text that the console showed.
// False when a record outside the lock must take the locked path.
static bool console_record_c(bool unlocked, std::uint64_t generation, const record_source &src,
                             const char *format, va_list args) {
  ring_pending w;
  if (!ring_write_begin(&w, unlocked, generation)) return false;
  if (w.skip) return true;
  int stamp = __atomic_load_n(&record_stamp, __ATOMIC_RELAXED);
  ring_write_fill(&w, src, stamp, format, args);
  // "\n", the stamp, then "LABEL MESSAGE" from body_at on.
  constexpr std::size_t body_at = 1 + stamp_max;
  char rec[record_max];
  std::size_t len = 0;
  bool on_console = src.label != nullptr;
  if (on_console) {
    char(&body)[record_max - body_at] = *reinterpret_cast<char(*)[record_max - body_at]>(rec + body_at);
    len = format_record_body(body, src.label, format, args);
  }
  int cancel = 0;
  if (unlocked) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);  // a write is a cancellation point
  FILE *f = __atomic_load_n(&dbg_stream, __ATOMIC_ACQUIRE);
  flockfile(f);
  std::int64_t real = stamp_real(stamp);
  ring_write_publish(&w, real, &console_last_stamp);
  if (on_console) {
    char st[stamp_max];
    std::size_t sn = stamp != stamp_off ? stamp_text_real(st, stamp, real) : 0;
    const record_hooks *h = hooks.load(std::memory_order_acquire);
    if (h) h->console_begin();
    if (len) {
      char *begin = rec + body_at - sn - 1;
      begin[0] = '\n';
      std::memcpy(begin + 1, st, sn);
      fwrite_unlocked(begin, 1, len + sn + 1, f);  // (its lock is held)
    } else {
      char name[record_max];
      stamped_name(name, stamp, real, src.label);
      console_record_to(f, name, format, args);
    }
    if (h) h->console_end();
  }
  funlockfile(f);
  if (unlocked) pthread_setcancelstate(cancel, nullptr);
  ring_write_end(&w);
  if (unlocked) ring_lane_open(generation, mode_console);
  return true;
}

// ===== The trace counters =====

// What the counters were when numbering began, made ready for the test of
// one number: trace point i (counted from 0 at `from`) is recorded when
// i >= skip_until (the skip count has run out) and i >= phase with
// (i - phase) a multiple of gran (the every-n count is 0 after it).
struct numbering {
  bool on;                  // trace points are numbered (trace_counts_share)
  bool counted;             // the counters move at all (else every trace point is recorded)
  std::int16_t skip;        // the settings' counters when numbering began
  std::int16_t count;
  std::int64_t gran;        // |dbg_gran| then
  std::int64_t after_one;   // the every-n count after the first trace point: (count + 1) % gran
  std::uint64_t skip_until; // the first number past the skip count (none: the count never ends)
  std::uint64_t phase;      // the first number after which the every-n count is 0
  std::uint64_t from;       // trace_points when numbering began
};

// Written under the lock while no record is kept without it (share, hold);
// a record without it reads them after its acquire of the generation that
// a later locked record allowed (the ring's write_begin).
static numbering numbers;
static std::atomic<std::uint64_t> trace_points;  // numbers taken, ever

// The settings' counters, one trace point on (under the lock).
static bool count_one() {
  // (GRAN 1, the usual granularity, spares the division.)
  dbg_count = dbg_gran == 1 ? 0 : static_cast<std::int16_t>((dbg_count + 1) % dbg_gran);
  if (dbg_count == 0 && dbg_trc_skip == 0) return true;
  if (dbg_trc_skip != 0) count_down(&dbg_trc_skip);
  return false;
}

namespace records_owner {
bool every_trace_point;  // numbers.on && !numbers.counted
}

bool trace_point_counted() {
  if (!numbers.on) return count_one();
  if (!numbers.counted) return true;
  std::uint64_t i = trace_points.fetch_add(1, std::memory_order_relaxed) - numbers.from;
  return i >= numbers.skip_until && i >= numbers.phase &&
         (numbers.gran == 1 || (i - numbers.phase) % static_cast<std::uint64_t>(numbers.gran) == 0);
}

static thread_local bool selected_ahead __attribute__((tls_model("initial-exec")));

void trace_point_selected_ahead() { selected_ahead = true; }

bool trace_point_take_ahead() {
  bool ahead = selected_ahead;
  selected_ahead = false;
  return ahead;
}

void trace_counts_share() {
  if (numbers.on) return;
  numbering &n = numbers;
  n.skip = dbg_trc_skip;
  n.count = dbg_count;
  n.gran = dbg_gran < 0 ? -static_cast<std::int64_t>(dbg_gran) : dbg_gran;  // % takes the dividend's sign
  n.counted = n.skip != 0 || n.count != 0 || n.gran != 1;
  n.after_one = (n.count + 1) % n.gran;
  n.skip_until = n.skip >= 0 ? static_cast<std::uint64_t>(n.skip) : ~std::uint64_t{0};
  // The count runs up by one from after_one and wraps to 0 at gran.
  n.phase = n.gran == 1 ? 0
            : n.after_one <= 0 ? static_cast<std::uint64_t>(-n.after_one)
                               : static_cast<std::uint64_t>(n.gran - n.after_one);
  n.from = trace_points.load(std::memory_order_relaxed);
  n.on = true;
  records_owner::every_trace_point = !n.counted;
}

void trace_counts_hold() {
  if (!numbers.on) return;
  ring_quiesce();  // no record without the lock from here on; none is being written
  numbering &n = numbers;
  if (n.counted) {
    std::uint64_t taken = trace_points.load(std::memory_order_relaxed) - n.from;
    // The skip count: down by one a trace point while not 0, to the least value.
    if (n.skip > 0) {
      dbg_trc_skip = taken >= static_cast<std::uint64_t>(n.skip)
                         ? 0
                         : static_cast<std::int16_t>(n.skip - static_cast<std::int64_t>(taken));
    } else if (n.skip < 0) {
      std::uint64_t room = static_cast<std::uint64_t>(n.skip - INT16_MIN);
      dbg_trc_skip = taken >= room ? INT16_MIN
                                   : static_cast<std::int16_t>(n.skip - static_cast<std::int64_t>(taken));
    }
    // The every-n count: after_one after the first, then up by one, wrapping at gran.
    // (The sum, negative or not, takes %'s sign from itself, as the count did
    // one trace point at a time; no run takes 2^63 numbers.)
    if (taken > 0)
      dbg_count = n.gran == 1 ? 0
                              : static_cast<std::int16_t>(
                                    (n.after_one + static_cast<std::int64_t>(taken - 1)) % n.gran);
  }
  n.on = false;
  records_owner::every_trace_point = false;
}

// The record of a checkpoint (records.h).
bool write_record(const record_source &src, const char *format, va_list args) {
  // Mode R keeps the stamp's clock and thread; its text is made when listed.
  if (dbg_trc_mode == mode_ring) {
    ring_keep(src, record_stamp, format, args);
    return true;
  }
  if (dbg_trc_mode == mode_console) return console_record_c(false, 0, src, format, args);
  // Every other mode: the record in the ring, with the stamp that the
  // outputs show.
  ring_pending w;
  ring_write_begin(&w, false, 0);
  ring_write_fill(&w, src, record_stamp, format, args);
  std::int64_t real = stamp_real(record_stamp);
  ring_write_publish(&w, real, nullptr);
  ring_write_end(&w);
  if (__builtin_expect(record_stamp != stamp_off, 0)) {
    char name[record_max];
    stamped_name(name, record_stamp, real, src.label);
    return write_named(name, src, src.label != nullptr, format, args);
  }
  return write_named(src.label, src, src.label != nullptr, format, args);
}

bool write_record_lane(std::uint64_t generation, int mode, const record_source &src,
                       const char *format, va_list args) {
  errno_keeper keep;  // the console's write, mode B's waits
  if (mode == mode_console) return console_record_c(true, generation, src, format, args);
  return ring_keep_unlocked(generation, src, format, args);
}

bool write_record_unlocked(std::uint64_t generation, const record_source &src, const char *format,
                           va_list args) {
  if (__atomic_load_n(&dbg_trc_mode, __ATOMIC_RELAXED) == mode_console)
    return console_record_c(true, generation, src, format, args);
  return ring_keep_unlocked(generation, src, format, args);
}

}  // namespace monitor
