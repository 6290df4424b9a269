// SPDX-License-Identifier: MIT
// records.cpp -- sending a checkpoint's trace record to its outputs.
#include "records.h"

#include <climits>
#include <cstdint>
#include <cstdio>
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
// (write_record) to the outputs that the trace mode names.  Trace mode R
// alone keeps the record unformatted, in the ring; every other mode formats
// it once, and the console, the ring and the file take the same bytes.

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

// Writes a record too long for the buffer on the console, piece by piece.
static void console_record(const char *label, const char *format, va_list args) {
  FILE *f = dbg_stream;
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

// Writes the trace record of a selected trace point, named `name` (null:
// "(null)"), in every trace mode but R (write_record): in the ring, on the
// console when `on_console` (never in modes B, L, P and J), in trace modes F
// and A in the trace file too, in mode B in the file kept open, in modes L
// and P as JSON in the file kept open, and in mode J in the journal.  False
// when the trace file cannot be opened: the checkpoint then
// ends at once.
static std::atomic<const record_hooks *> hooks;  // null until a console hooks in

void records_hook(const record_hooks *h) { hooks.store(h, std::memory_order_release); }

static bool following() {
  const record_hooks *h = hooks.load(std::memory_order_acquire);
  return h && h->followers->load(std::memory_order_relaxed) > 0;
}

bool records_followed() { return following(); }

// The JSON line of a record for the JSON followers (monitor-console --follow
// --json), as trace mode L writes it: its message is the text after
// "\n<name> " (the stamp, when there is one, is in the name).
__attribute__((noinline)) static void follow_json_record(const record_hooks *h,
                                                         const record_source &src,
                                                         const char *message, std::size_t len,
                                                         const char *format, va_list args) {
  record_fields r;
  char thread[16];
  record_fields_now(&r, src.label, src.level, src.site, thread);
  record_message(&r, message, len);
  char line[record_max + json_room_least];
  bool cut = false;
  va_list ap;
  va_copy(ap, args);
  std::size_t n = json_line(line, sizeof line, r, format, ap, &cut);
  va_end(ap);
  if (n) h->follow_json(line, n);
}

// A record for the followers (monitor-console --follow), in every trace
// mode, as the console shows it: the text made already (len bytes), or made
// here, cut to the buffer when it is longer; and for the JSON followers as a
// JSON line.
__attribute__((noinline)) static void follow_record(const char *rec, std::size_t len,
                                                    const char *name, const record_source &src,
                                                    const char *format, va_list args) {
  const record_hooks *h = hooks.load(std::memory_order_acquire);
  char text[record_max];
  if (!name) name = "(null)";
  if (!len) {
    std::size_t n = strnlen(name, sizeof text - 3);
    text[0] = '\n';
    std::memcpy(text + 1, name, n);
    text[n + 1] = ' ';
    va_list ap;
    va_copy(ap, args);
    int m = format_vsnprintf(text + n + 2, sizeof text - (n + 2), format, ap);
    va_end(ap);
    std::size_t room = sizeof text - (n + 2) - 1;
    std::size_t got = m < 0 ? 0 : static_cast<std::size_t>(m) < room ? static_cast<std::size_t>(m) : room;
    rec = text;
    len = n + 2 + got;
  }
  if (h->followers->load(std::memory_order_relaxed) > h->json_followers->load(std::memory_order_relaxed))
    h->follow(rec, len);
  if (h->json_followers->load(std::memory_order_relaxed) > 0) {
    std::size_t skip = strnlen(name, len) + 2;
    if (skip > len) skip = len;
    follow_json_record(h, src, rec + skip, len - skip, format, args);
  }
}

static inline bool write_named(const char *name, const record_source &src, bool on_console,
                               const char *format, va_list args) {
  char rec[record_max];
  if (!name) name = "(null)";
  std::size_t len = format_record(rec, name, format, args);
  if (__builtin_expect(following(), 0)) follow_record(rec, len, name, src, format, args);
  if (len) ring_keep_text(rec, len);
  else ring_keep(name, stamp_off, format, args);  // (a stamp is in the name already)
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

// A stamped record (STAMP): the stamp goes before the label, as one name.  A
// label too long for the buffer keeps what fits of it.
static void stamped_name(char (&name)[record_max], const char *label) {
  std::size_t n = stamp_text(name);
  if (!label) label = "(null)";
  std::size_t len = strnlen(label, sizeof name - 1 - n);
  std::memcpy(name + n, label, len);
  name[n + len] = '\0';
}

__attribute__((noinline)) static bool write_stamped(const record_source &src, const char *format,
                                                    va_list args) {
  char name[record_max];
  stamped_name(name, src.label);
  return write_named(name, src, src.label != nullptr, format, args);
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
// a record without it reads them after ring_keep_unlocked's acquire of the
// generation that a later locked record allowed.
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

bool trace_point_selected() {
  if (!numbers.on) return count_one();
  if (!numbers.counted) return true;
  std::uint64_t i = trace_points.fetch_add(1, std::memory_order_relaxed) - numbers.from;
  return i >= numbers.skip_until && i >= numbers.phase &&
         (numbers.gran == 1 || (i - numbers.phase) % static_cast<std::uint64_t>(numbers.gran) == 0);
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
}

// The record of a checkpoint (records.h).
bool write_record(const record_source &src, const char *format, va_list args) {
  // Mode R keeps the stamp's clock and thread; its text is made when listed.
  if (dbg_trc_mode == mode_ring) {
    ring_keep(src.label, record_stamp, format, args);
    if (__builtin_expect(following(), 0)) {
      char name[record_max];
      stamped_name(name, src.label);
      follow_record(nullptr, 0, name, src, format, args);
    }
    return true;
  }
  if (__builtin_expect(record_stamp != stamp_off, 0)) return write_stamped(src, format, args);
  return write_named(src.label, src, src.label != nullptr, format, args);
}

}  // namespace monitor
