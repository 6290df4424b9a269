// checkpoint.cpp -- the checkpoint call dbg and the sites' entries: wildcard
// matching of labels (patmat), the watch check, trace records and stops, on
// the decision that settings.cpp publishes.
#include "checkpoint.h"

#include <atomic>
#include <cstring>

#include "backtrace.h"
#include "commands.h"
#include "console.h"
#include "fault.h"
#include "format.h"
#include "hwwatch.h"
#include "journal.h"
#include "monitor.h"
#include "ring.h"
#include "saferead.h"
#include "settings.h"
#include "sites.h"
#include "stamp.h"
#include "threads.h"
#include "tracefile.h"

namespace monitor {

// ===== Watch check =====

// The watch report of a change at ptr from old to now.
static void watch_report(std::int32_t old, std::int32_t now, void *ptr) {
  std::fputs("\nWATCH: ", dbg_stream);
  std::fprintf(dbg_stream, " %s old = %lx, new = %lx", atext(ptr).s,
               static_cast<unsigned long>(static_cast<std::uint32_t>(old)),
               static_cast<unsigned long>(static_cast<std::uint32_t>(now)));
}

void wtch_rpt(std::int32_t old, void *ptr) {
  std::int32_t now = 0;
  safe_read(&now, ptr, sizeof now);
  watch_report(old, now, ptr);
}

int watch() {
  void *const addr[3] = {watch_addr(0), watch_addr(1), watch_addr(2)};
  std::int32_t *const old[3] = {&watch_old(0), &watch_old(1), &watch_old(2)};
  std::int32_t now[3];
  bool ok[3];
  safe_read_words(addr, now, ok);
  int result = 1;
  for (int i = 0; i < 3; i++) {
    // A slot that is off, or whose memory cannot be read, counts as unchanged.
    if (!addr[i] || !ok[i] || now[i] == *old[i]) continue;
    result = 0;
    wtch_rpt(*old[i], addr[i]);
    *old[i] = now[i];
  }
  return result;
}

// ===== Trace records =====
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
  int m = dbg_vsnprintf(rec + n + 2, room, format, ap);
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
  dbg_vfprintf(f, format, ap);
  va_end(ap);
  funlockfile(f);
}

// Where a record comes from, for the journal's fields: the checkpoint's own
// site record when it came through the dbg macro (else null), its label as
// the host gave it (null too), and its level.
struct record_source {
  const dbg_site *site;
  const char *label;
  int level;
};

// Writes the trace record of a selected trace point, named `name` (null:
// "(null)"): in the ring (alone in trace mode R), on the console when
// `on_console` (never in modes B and J), in trace modes F and A in the
// trace file too, in mode B in the file kept open, and in mode J in the
// journal.  False when the trace file cannot be opened: the checkpoint then
// ends at once.
static inline bool write_named(const char *name, const record_source &src, bool on_console,
                               const char *format, va_list args) {
  if (dbg_trc_mode == mode_ring) {
    ring_keep(name, format, args);
    return true;
  }
  char rec[record_max];
  if (!name) name = "(null)";
  std::size_t len = format_record(rec, name, format, args);
  if (len) ring_keep_text(rec, len);
  else ring_keep(name, format, args);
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
    if (len) std::fwrite(rec, 1, len, dbg_stream);
    else console_record(name, format, args);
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
__attribute__((noinline)) static bool write_stamped(const record_source &src, const char *format,
                                                    va_list args) {
  char name[record_max];
  std::size_t n = stamp_text(name);
  const char *label = src.label ? src.label : "(null)";
  std::size_t len = strnlen(label, sizeof name - 1 - n);
  std::memcpy(name + n, label, len);
  name[n + len] = '\0';
  return write_named(name, src, src.label != nullptr, format, args);
}

// The record of a checkpoint whose label is `stop`: on the console unless
// the label is null.
static bool write_record(const record_source &src, const char *format, va_list args) {
  if (__builtin_expect(record_stamp != stamp_off, 0)) return write_stamped(src, format, args);
  return write_named(src.label, src, src.label != nullptr, format, args);
}

// ===== The checkpoint =====

// The counts and the record of a checkpoint that the settings select, under
// the lock, down to the stop message; returns whether a stop is due.
static bool count_and_record(const dbg_site *site, const char *stop, int level, int hits,
                             const char *format, va_list args) {
  bool due = false;

  if ((hits & hit_watch) && watch() != 1) due = true;

  if (hits & hit_stop) {
    if (dbg_mon_mode == mode_stop) watch();
    if (dbg_stp_skip != 0)
      count_down(&dbg_stp_skip);
    else
      due = true;
  }

  if (hits & hit_trace) {  // found only when the level passed
    // (GRAN 1, the usual granularity, spares the division.)
    dbg_count = dbg_gran == 1 ? 0 : static_cast<std::int16_t>((dbg_count + 1) % dbg_gran);
    if (dbg_count != 0 || dbg_trc_skip != 0) {
      if (dbg_trc_skip != 0) count_down(&dbg_trc_skip);
    } else {
      if (dbg_mon_mode == mode_trace && watch() != 1) due = true;
      // "Cannot open" ends the checkpoint, stop or not; only a break-in
      // still stops there, so that the operator can mend the trace mode.
      if (format && !write_record({site, stop, level}, format, args)) {
        if (!(hits & hit_break)) return false;
        due = false;
      }
    }
  }
  if (hits & hit_break) {
    due = true;
    clear_break();
  }
  if (due) std::fprintf(dbg_stream, "\nSTOPPED AT %s", stop ? stop : "(null)");
  return due;
}

// True when a checkpoint of this decision may stop.  The first one loads
// what BT needs (bt_load) before it takes the lock, while no prompt is open:
// once a prompt holds other threads, one of them may hold the dynamic
// loader's lock, which loading needs.
static bool may_stop(int hits) {
  if (hits & hit_halt) return false;  // not while another prompt holds the threads
  return (hits & (hit_stop | hit_break | hit_watch)) != 0 ||
         ((hits & hit_trace) && dbg_mon_mode == mode_trace);
}

// Everything after the decision, for a checkpoint that matched a list, runs
// watch mode A or met an open prompt.  Kept out of the checkpoint's own
// function so that its silent path stays short; it returns whether this
// thread now holds the prompt, before the command loop runs, so that a stack
// walk finds that function's frame right below the host's.
//
// A literal site's silence word (site_word; 0 for any other checkpoint)
// decided under the settings that are still published once the lock is
// held is the decision: a word that is not silent at this level, and does
// not say "never silent" (a stop pattern or watch mode A), says the label
// is in the trace list alone and its level passes.  (An open prompt or a
// break-in makes a new generation, and no word is kept under either.)
static int hits_of_word(std::uint64_t site_word, int level) {
  constexpr std::uint64_t level_part = (std::uint64_t{1} << level_bits) - 1;
  std::uint64_t low = site_word & level_part;
  if (low == 0 || low >= dbg_level_key_(level)) return 0;
  return settings_key() == (site_word & ~level_part) ? hit_trace : 0;
}

__attribute__((noinline)) static bool checkpoint(const dbg_site *site, const char *stop, int level,
                                                 const char *format, va_list args,
                                                 std::uint64_t site_word) {
  if (!bt_loaded() && may_stop(decide(stop, level))) bt_load();
  enter_checkpoint(stop);  // after any open prompt has closed
  fault_thread_ready();    // this thread's stack for the crash handler, once
  // Decided again: the settings may have changed while the thread waited.
  int hits = site_word ? hits_of_word(site_word, level) : 0;
  if (!hits) hits = decide(stop, level);
  // Counting, and a record kept in the ring alone, reach no cancellation
  // point; anything else may write, and then the thread is not cancelled here.
  if (hits != hit_trace || dbg_trc_mode != mode_ring || record_stamp != stamp_off) hold_cancel();
  bool due = (hits & ~hit_halt) != 0 && count_and_record(site, stop, level, hits, format, args);
  leave_checkpoint(due);
  return due;
}

// What an entry of the host's (dbg, a site's entry) does once its decision
// says the checkpoint is not silent: the checkpoint, then the prompt if a
// stop is due.  Inlined into each entry, so that the command loop is called
// from the entry's own frame, right below the host's, as a stack walk
// expects; `return_address` is the entry's, where BT begins.
__attribute__((always_inline)) static inline void enter_from_host(const dbg_site *site,
                                                                  const char *stop, int level,
                                                                  const char *format, va_list args,
                                                                  void *return_address,
                                                                  std::uint64_t site_word = 0) {
  if (in_monitor()) return;  // reached from a signal handler inside the monitor
  errno_keeper keep;         // a record's %m still sees the host's errno
  bt_note_entry(return_address);  // for BT n while this thread waits
  if (!checkpoint(site, stop, level, format, args, site_word)) return;
  bt_note_stop(return_address);
  dbg_cmds(stop);
  close_prompt();
}

// The checkpoint.  Its silent path is the decision alone; everything else is
// done by checkpoint(), and the command loop is called from here, so that a
// stack walk finds this frame right below the host's.
// A label in the main program's read-only memory cannot change, so its
// decision is cached by its address (address_silent); the range test comes
// first, so that other labels pay no more than it.
extern "C" DBG_FRAME void(dbg)(const char *stop, int level, const char *format, ...) {
  if (in_label_range(stop) ? address_silent(stop, level) : label_silent(stop, level)) return;
  va_list args;
  va_start(args, format);
  enter_from_host(nullptr, stop, level, format, args, __builtin_return_address(0));
  va_end(args);
}

// ===== Call sites =====

// A site whose label is not a literal keeps the label and level it was last
// called with, for SITES; each is written only when it changes, so that
// threads at one site do not fight over its line.
static void note_call(dbg_site *site, const char *stop, int level) {
  if (__atomic_load_n(&site->last, __ATOMIC_RELAXED) != stop)
    __atomic_store_n(&site->last, stop, __ATOMIC_RELAXED);
  if (!(site->flags & DBG_SITE_CONST_LEVEL) && __atomic_load_n(&site->level, __ATOMIC_RELAXED) != level)
    __atomic_store_n(&site->level, level, __ATOMIC_RELAXED);
  if (!__atomic_load_n(&site->ran, __ATOMIC_RELAXED)) __atomic_store_n(&site->ran, 1, __ATOMIC_RELAXED);
}

// ===== A label in writable memory =====
// A site whose label is not a literal keeps the last text it decided on (up
// to 39 characters) with the silence word of that decision, so that a label
// whose text equals it reuses the decision while the settings stand, with no
// matching.  The text and its word change together under text_turn, odd
// while they are rewritten: a reader that finds the turn odd, or changed
// after its compare, decides afresh.

constexpr std::size_t kept_max = sizeof(dbg_site::text) - 1;  // characters kept

// What a silence word (<monitor/dbg.h>) says of a checkpoint at this level:
// 1 silent, 0 not silent (decided under the settings of now), -1 nothing (a
// word of earlier settings, or none).
static int word_answer(std::uint64_t word, int level) {
  std::uint64_t key = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED);
  if (word >= (key | dbg_level_key_(level))) return 1;
  if (key != 0 && word >> level_bits == key >> level_bits) return 0;
  return -1;
}

// Whether the label's text is the kept one: the C library's strcmp, which
// reads neither past the label's NUL nor past the kept text's (its last
// byte is always 0).  The thread sanitizer sees the kept text written under
// the turn by atomic stores, so there it is read the same way.
static bool same_text(const char *label, const char *kept) {
#if defined(MONITOR_TSAN_BUILD)
  for (std::size_t i = 0;; i++) {
    char c = __atomic_load_n(&kept[i], __ATOMIC_RELAXED);
    if (label[i] != c) return false;
    if (c == '\0') return true;
  }
#else
  return std::strcmp(label, kept) == 0;
#endif
}

// The kept decision for this label's text: 1 silent, 0 not silent, -1 none.
static int kept_decision(dbg_site *site, const char *label, int level) {
  unsigned turn = __atomic_load_n(&site->text_turn, __ATOMIC_ACQUIRE);
  if (turn & 1) return -1;
  int answer = word_answer(__atomic_load_n(&site->text_silent, __ATOMIC_RELAXED), level);
  if (answer < 0 || !same_text(label, site->text)) return -1;
#if defined(MONITOR_TSAN_BUILD)
  // The thread sanitizer does not model a fence: the same order by a
  // read-modify-write of the turn, which changes nothing.
  return __atomic_fetch_add(&site->text_turn, 0, __ATOMIC_ACQ_REL) == turn ? answer : -1;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  return __atomic_load_n(&site->text_turn, __ATOMIC_RELAXED) == turn ? answer : -1;
#endif
}

// Decides a label that is not a literal on a copy of its text, and keeps
// the copy with the decision when it fits and the site keeps no text
// decided under the settings of now: the first text a site meets under the
// settings is kept, so that a buffer rewritten with other texts between
// calls does not rewrite the site at every call.  A longer label, or
// another text, is decided on its text of now, as it is.
static bool decide_and_keep(dbg_site *site, const char *label, int level) {
  std::uint64_t kept = __atomic_load_n(&site->text_silent, __ATOMIC_RELAXED);
  std::uint64_t key = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED);
  if (kept != 0 && kept >> level_bits == key >> level_bits) return decide(label, level) == 0;
  char text[sizeof(dbg_site::text)];
  std::size_t n = 0;
  while (n < kept_max && (text[n] = label[n]) != '\0') n++;
  if (n == kept_max && label[n] != '\0') return decide(label, level) == 0;
  text[n] = '\0';
  std::uint64_t word;
  bool silent = label_silence(text, level, &word);
  unsigned turn = __atomic_load_n(&site->text_turn, __ATOMIC_RELAXED);
  if (word && !(turn & 1) &&
      __atomic_compare_exchange_n(&site->text_turn, &turn, turn + 1, false, __ATOMIC_ACQUIRE,
                                  __ATOMIC_RELAXED)) {
    for (std::size_t i = 0; i <= n; i++) __atomic_store_n(&site->text[i], text[i], __ATOMIC_RELAXED);
    __atomic_store_n(&site->text_silent, word, __ATOMIC_RELAXED);
    __atomic_store_n(&site->text_turn, turn + 2, __ATOMIC_RELEASE);
  }
  return silent;
}

// The decision of a site (<monitor/dbg.h>).  A literal's text cannot change,
// so its decision is kept in the site's silence word until the settings
// change; any other label is matched on its text of now, or on the text the
// site kept.
extern "C" int dbg_site_silent(dbg_site *site, const char *stop, int level) {
  if (!(site->flags & DBG_SITE_LITERAL)) {
    note_call(site, stop, level);
    if (!stop) return decide(stop, level) == 0;
    int kept = kept_decision(site, stop, level);
    if (kept >= 0) return kept;
    return decide_and_keep(site, stop, level);
  }
  // A word decided under the settings of now that did not pass says that
  // the checkpoint is not silent at this level: no need to match again (the
  // checkpoint decides once more under the lock in any case).
  std::uint64_t word = __atomic_load_n(&site->silent, __ATOMIC_RELAXED);
  int answer = word_answer(word, level);
  if (answer >= 0) return answer;
  std::uint64_t cache;
  bool silent = label_silence(stop, level, &cache);
  if (cache && word != cache) __atomic_store_n(&site->silent, cache, __ATOMIC_RELAXED);
  return silent;
}

// The checkpoint of a site that is not silent (<monitor/dbg.h>): for a
// literal label whose inline test missed, the site's decision first, which
// refreshes its silence word; then all that dbg does.  Its frame stands
// where dbg's would.
extern "C" DBG_FRAME void dbg_site_call_(dbg_site *site, const char *stop, int level,
                                         const char *format, ...) {
  // A site whose label is not a literal comes here only once dbg_site_silent
  // has found it not silent; the checkpoint decides again under its lock.
  std::uint64_t site_word = 0;
  if (site->flags & DBG_SITE_LITERAL) {
    if (dbg_site_silent(site, stop, level)) return;
    site_word = __atomic_load_n(&site->silent, __ATOMIC_RELAXED);
  }
  if (const void *code = __atomic_load_n(&site->code, __ATOMIC_RELAXED))
    bt_note_code(__builtin_return_address(0), code);
  va_list args;
  va_start(args, format);
  enter_from_host(site, stop, level, format, args, __builtin_return_address(0), site_word);
  va_end(args);
}

// ===== A watchpoint's trap (watch mode H) =====

// A write to a watched word, in the writing thread right after it: when it
// changed the value, the report, the writing instruction's frame, and the
// stop point WATCH, under the lock as at a checkpoint (after any open prompt
// has closed).  The thread then goes on after the write.
DBG_FRAME void watch_stop(int slot, std::uint32_t gen, void *context) {
  void *pc = signal_pc(context);
  enter_checkpoint("WATCH");
  hold_cancel();  // the report is written
  void *addr = hw_trap_address(slot, gen);  // null: a trap of an earlier arming
  std::int32_t now = 0;
  bool due = false;
  if (dbg_mon_mode == mode_hardware && addr && safe_read(&now, addr, sizeof now) == sizeof now &&
      now != watch_old(slot)) {
    flockfile(dbg_stream);  // whole, as a record is, among the host's own output
    watch_report(watch_old(slot), now, addr);
    watch_old(slot) = now;
    backtrace_frame(dbg_stream, pc);
    if (dbg_stp_skip != 0) {
      count_down(&dbg_stp_skip);
    } else {
      due = true;
      std::fputs("\nSTOPPED AT WATCH", dbg_stream);
    }
    funlockfile(dbg_stream);
  }
  leave_checkpoint(due);
  if (!due) return;
  bt_note_trap(pc);
  dbg_cmds("WATCH");
  close_prompt();
}

}  // namespace monitor
