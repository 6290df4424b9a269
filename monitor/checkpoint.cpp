// SPDX-License-Identifier: MIT
// checkpoint.cpp -- the checkpoint and its entries: dbg, a site's entry
// dbg_site_call_, and the trap of watch mode H.  Each decides (or takes the
// decision made ahead), counts and records under the lock, and when a stop
// is due runs the command loop from the entry's own frame.
#include "checkpoint.h"

#include "backtrace.h"
#include "commands.h"
#include "console.h"
#include "fault.h"
#include "hwwatch.h"
#include "monitor.h"
#include "records.h"
#include "ring.h"
#include "saferead.h"
#include "settings.h"
#include "sites.h"
#include "stamp.h"
#include "threads.h"
#include "tracefile.h"
#include "watch.h"

namespace monitor {

// ===== The checkpoint =====

// The counts and the record of a checkpoint that the settings select, under
// the lock, down to the stop message; returns whether a stop is due.
// `ahead`: the trace point was counted, and selected, by a record without
// the lock that handed it over (trace_point_take_ahead).
static bool count_and_record(const dbg_site *site, const char *stop, int level, int hits,
                             const char *format, va_list args, bool ahead) {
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
    if (ahead || trace_point_selected()) {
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
  if (due) {
    ring_quiesce();  // records being written without the lock come before the stop's message
    std::fprintf(dbg_stream, "\nSTOPPED AT %s", stop ? stop : "(null)");
  }
  return due;
}

// True when a checkpoint of this decision may stop.  The first one loads
// what BT needs (bt_load_soon) before it takes the lock, while no prompt is
// open: once a prompt holds other threads, one of them may hold the dynamic
// loader's lock, which loading needs.
static bool may_stop(int hits) {
  if (hits & hit_halt) return false;  // not while another prompt holds the threads
  return (hits & (hit_stop | hit_break | hit_watch)) != 0 ||
         ((hits & hit_trace) && published_watch_mode() == mode_trace);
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

// Whether a record of trace mode R or C made now, under the lock, says that
// the next ones may be made without it while the settings stand: no watch
// is checked at trace points.  (The skip and every-n counts are then
// counted by number: trace_counts_share.)  In trace mode B the same holds
// while its flushing thread runs, which takes them from the threads'
// buffers for the file (a record that its slot cannot hold for the file
// goes the locked way after all, counted once: trace_point_take_ahead).
static bool unlocked_records_allowed(int hits, const char *format) {
  return hits == hit_trace && format &&
         (dbg_trc_mode == mode_ring || dbg_trc_mode == mode_console ||
          (dbg_trc_mode == mode_buffered && trc_takes_records())) &&
         dbg_mon_mode != mode_trace && dbg_mon_mode != mode_all;
}

__attribute__((noinline)) static bool checkpoint(const dbg_site *site, const char *stop, int level,
                                                 const char *format, va_list args,
                                                 std::uint64_t site_word) {
  // "Trace, no stop, no watch" under settings that a locked record found to
  // allow it: the record goes into this thread's own buffer, with no lock.
  std::uint64_t generation = settings_generation();
  // Counted and selected without the lock, written with it: by the lane
  // (which handed the trace point over before this), or below.
  bool ahead = trace_point_take_ahead();
  if (!ahead && format && generation == ring_unlocked_generation()) {
    int hits = site_word ? hits_of_word(site_word, level) : decide(stop, level);
    if (hits == hit_trace) fault_thread_ready();  // this thread's stack for the crash handler, once
    if (hits == hit_trace && write_record_unlocked(generation, {site, stop, level}, format, args))
      return false;
    ahead = trace_point_take_ahead();
  }
  // From a signal handler that interrupted this thread's own record kept
  // without the lock: nothing, as inside the monitor (a prompt or RING
  // would wait for that record to end).
  if (ring_writing()) return false;
  if (!bt_loaded() && may_stop(decide(stop, level))) bt_load_soon();
  enter_checkpoint(stop);  // after any open prompt has closed
  fault_thread_ready();    // this thread's stack for the crash handler, once
  if (listen_published()) console_child_listen(true);  // a child of fork's first checkpoint
  generation = settings_generation();
  // Decided again: the settings may have changed while the thread waited.
  int hits = site_word ? hits_of_word(site_word, level) : 0;
  if (!hits) hits = decide(stop, level) & ~hit_listen;
  // Counting, and a record kept in the ring alone, reach no cancellation
  // point; anything else may write, and then the thread is not cancelled here.
  if (hits != hit_trace || dbg_trc_mode != mode_ring || record_stamp != stamp_off) hold_cancel();
  bool due = (hits & ~hit_halt) != 0 && count_and_record(site, stop, level, hits, format, args, ahead);
  if (!due && unlocked_records_allowed(hits, format)) {
    trace_counts_share();
    ring_allow_unlocked(generation, dbg_trc_mode == mode_buffered);
  }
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

// A literal site's record in this thread's lane (ring_keep_lane in trace
// mode R, write_record_lane in C and B): its
// silence word says that under the lane's settings its label is in the
// trace list alone and its level passes (hits_of_word's hit_trace, for the
// key of the lane's generation, which the lane checks is still published).
// False: not kept there, nothing done.
// `passed`: the word was found below the level's key (word_answer 0), so
// that only "never silent" is left to rule out.
static inline bool kept_in_lane(const dbg_site *site, const char *stop, int level,
                                const char *format, va_list args, std::uint64_t site_word,
                                bool passed) {
  constexpr std::uint64_t level_part = (std::uint64_t{1} << level_bits) - 1;
  std::uint64_t low = site_word & level_part;
  std::uint64_t generation = ring_lane_generation();
  if (!format || low == 0 || (!passed && low >= dbg_level_key_(level)) ||
      (site_word & ~level_part) != settings_key_of(generation) || in_monitor())
    return false;
  int mode = ring_lane_mode();
  if (mode == mode_ring) return ring_keep_lane(generation, {site, stop, level}, format, args);
  return write_record_lane(generation, mode, {site, stop, level}, format, args);
}

// The checkpoint of a site that is not silent (<monitor/dbg_sites.h>): for a
// literal label whose inline test missed, the site's decision first, which
// refreshes its silence word; then all that dbg does.  Its frame stands
// where dbg's would.
extern "C" DBG_FRAME void dbg_site_call_(dbg_site *site, const char *stop, int level,
                                         const char *format, ...) {
  // A site whose label is not a literal comes here only once dbg_site_silent
  // has found it not silent; the checkpoint decides again under its lock.
  // (literal_site_silent, with the word that answered kept.)
  std::uint64_t site_word = 0;
  bool passed = false;
  if (site->flags & DBG_SITE_LITERAL) {
    site_word = __atomic_load_n(&site->silent, __ATOMIC_RELAXED);
    int answer = word_answer(site_word, level);
    if (answer > 0) return;
    passed = answer == 0;
    if (!passed) {
      if (literal_site_decide(site, stop, level, site_word)) return;
      site_word = __atomic_load_n(&site->silent, __ATOMIC_RELAXED);
    }
  }
  if (const void *code = __atomic_load_n(&site->code, __ATOMIC_RELAXED))
    bt_note_code(__builtin_return_address(0), code);
  va_list args;
  va_start(args, format);
  if (!site_word || !kept_in_lane(site, stop, level, format, args, site_word, passed))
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
    ring_quiesce();  // records being written without the lock come before the report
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
