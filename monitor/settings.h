// SPDX-License-Identifier: MIT
// settings.h -- the settings that checkpoints decide on, and their
// publication.  Every write of a setting goes through this module: each
// change is published whole, so that a checkpoint in any thread decides on
// the settings of one publication, never a mix.
#ifndef MONITOR_SETTINGS_H
#define MONITOR_SETTINGS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "monitor.h"

namespace monitor {

// ===== Wildcard patterns =====

// True (1) when label str1 matches pattern str2: ? stands for one
// character, * for any run of them.
int patmat(const char *str1, const char *str2);
// True when str matches a pattern of the list.
int inlist(const lst list, const char *str);

// ===== The settings =====
// Every setting lives in one struct, settings_owner::state, which only
// settings.cpp writes (a check over the sources, tests/checks/settings_check.sh,
// keeps it so).  Everyone else reads a setting through its name below, a
// constant reference that the compiler turns into a plain load, and changes
// it through a setter, which publishes.  The counters (the skip counts and
// the every-n count) sit in the same struct, since the status file holds
// them, but belong to the checkpoint and the records that count them
// (records.h: while records are kept without the lock, trace points are
// numbered, and the counters here are brought up to date before anything
// reads them): their names are writable references.

// The fields of a status file, in its order (saved_fields below).
struct saved_settings {
  std::int16_t dbg_stp_skip;  // stop points still to pass (a counter)
  std::int16_t dbg_trc_skip;  // trace points still to pass (a counter)
  std::int16_t dbg_level;     // trace level threshold
  std::int16_t dbg_gran;      // every n-th trace point is selected; never 0
  std::int16_t dbg_count;     // trace points counted modulo dbg_gran (a counter)
  std::int16_t dbg_mon_mode;  // watch mode
  std::int16_t dbg_stk_mode;  // stack check mode (stored only)
  void *pt[3];                // watch addresses; null = off
  std::int32_t old[3];        // remembered watched values
  lst dbg_stop;               // stop patterns
  lst dbg_trc;                // trace patterns
};

struct settings_state {
  saved_settings saved;
  std::int16_t dbg_trc_mode;  // trace output mode
  int record_stamp;           // the stamp records begin with (stamp.h)
};

namespace settings_owner {
extern settings_state state;  // defined and written in settings.cpp alone
}

// The settings, read.
inline constexpr const lst &dbg_stop = settings_owner::state.saved.dbg_stop;
inline constexpr const lst &dbg_trc = settings_owner::state.saved.dbg_trc;
inline constexpr const std::int16_t &dbg_level = settings_owner::state.saved.dbg_level;
inline constexpr const std::int16_t &dbg_gran = settings_owner::state.saved.dbg_gran;
inline constexpr const std::int16_t &dbg_mon_mode = settings_owner::state.saved.dbg_mon_mode;
inline constexpr const std::int16_t &dbg_stk_mode = settings_owner::state.saved.dbg_stk_mode;
inline constexpr const std::int16_t &dbg_trc_mode = settings_owner::state.dbg_trc_mode;
inline constexpr const int &record_stamp = settings_owner::state.record_stamp;
inline constexpr void *const &dbg_pt1 = settings_owner::state.saved.pt[0];
inline constexpr void *const &dbg_pt2 = settings_owner::state.saved.pt[1];
inline constexpr void *const &dbg_pt3 = settings_owner::state.saved.pt[2];
inline constexpr const std::int32_t &dbg_old1 = settings_owner::state.saved.old[0];
inline constexpr const std::int32_t &dbg_old2 = settings_owner::state.saved.old[1];
inline constexpr const std::int32_t &dbg_old3 = settings_owner::state.saved.old[2];
// Watch slot i (0..2): its address (null: off).
inline void *watch_addr(int i) { return settings_owner::state.saved.pt[i]; }

// The counters, read and counted by the checkpoint and the records (under
// the monitor's lock; records.h for the trace counters' numbering), and the
// watched values that the watch check remembers.
inline constexpr std::int16_t &dbg_stp_skip = settings_owner::state.saved.dbg_stp_skip;
inline constexpr std::int16_t &dbg_trc_skip = settings_owner::state.saved.dbg_trc_skip;
inline constexpr std::int16_t &dbg_count = settings_owner::state.saved.dbg_count;
inline std::int32_t &watch_old(int i) { return settings_owner::state.saved.old[i]; }

// dbg_init: the settings a run starts with, published.
void settings_start();
// QUIT and dbg_quit: no stop or trace pattern, level 0, watch and stack
// check off, published.
void settings_switch_off();
// STOP and TRACE: slot (0..9) of the stop list (or of the trace list)
// becomes text (it fits), published.
enum : int { list_stop, list_trace };
void set_pattern(int list, int slot, const char *text);
// LEVEL and WATMD, published.  Mode H is set once its watchpoints are armed
// (hwwatch.h), and they are removed before any other mode is set.
void set_level(std::int16_t level);
void set_watch_mode(std::int16_t mode);
// WATCH: slot i (0..2) watches addr (null: off), remembering value.
void set_watch_slot(int i, void *addr, std::int32_t value);
// STKMD, GRAN (never 0), TRCMD and STAMP, published.
void set_stack_mode(std::int16_t mode);
void set_gran(std::int16_t gran);
void set_trace_mode(std::int16_t mode);
void set_stamp(int stamp);
// SSKIP and TSKIP: the counters set anew.
void set_stop_skip(std::int16_t n);
void set_trace_skip(std::int16_t n);

// ===== The status file's fields =====
// One row per field of saved_settings, in the file's order: SAVE writes
// them, LOAD reads them into a copy (settings_copy) that it takes back whole
// with one publication (settings_take).
enum field_kind : int { field_int16, field_addr, field_int32, field_pattern };
struct saved_field {
  const char *name;    // the setting's name
  field_kind kind;
  std::size_t offset;  // of its first value in saved_settings
  int count;           // values (lines of the file)
  long min, max;       // the range LOAD accepts (numbers); a value outside keeps the old one
  bool nonzero;        // LOAD keeps the old value for a 0 (the checkpoint divides by it)
  int line;            // the file's line of its first value, from 1
};
extern const saved_field saved_fields[];
extern const int saved_field_count;
// The address of value k of a field in a copy.
void *field_value(saved_settings &s, const saved_field &f, int k);
const void *field_value(const saved_settings &s, const saved_field &f, int k);

void settings_copy(saved_settings *s);
// Mode H in the copy is armed first, at the copy's addresses (hwwatch.h).
void settings_take(const saved_settings &s);

// ===== Publication =====

// Compiles the settings of now for the checkpoints and publishes them.
void publish_settings();
// A look that runs after every publication and every opening and closing of
// the prompt, outside the publication lock (the crash handler's look at
// handlers the program replaced); null: none.
void on_publication(void (*look)());
// The generation of the published settings: it changes with every
// publication and every opening and closing of the prompt.  (The published
// word is settings.cpp's; the generation is the word over gen_step.)
namespace settings_owner {
extern std::atomic<std::uint64_t> published;
constexpr std::uint64_t gen_step = 16;
}  // namespace settings_owner
inline std::uint64_t settings_generation() {
  return settings_owner::published.load(std::memory_order_acquire) / settings_owner::gen_step;
}
// Opens or closes the all-stop (threads.cpp calls it), with a new generation.
void publish_halt(bool halt);
// The break-in: the next checkpoint in any thread stops.  Async-signal-safe
// (one lock-free compare-exchange loop).  Returns break_set, break_pending
// (one was asked for already and no checkpoint has stopped for it yet) or
// break_at_prompt (a prompt is open; nothing changed unless `even_at_prompt`).
enum : int { break_set = 0, break_pending = 1, break_at_prompt = 2 };
int publish_break(bool even_at_prompt);
// A checkpoint has stopped for the break-in, or the break-in is withdrawn
// (its socket operator left before any checkpoint).
void clear_break();
// True while a prompt is open (the published word's halt bit).
bool halt_published();
// A child of fork whose socket console starts listening at its first
// checkpoint: while pending, every checkpoint decides with hit_listen (the
// sites' gates shut), so that the first one reached comes into the monitor.
void publish_listen(bool pending);
bool listen_published();

// ===== The sites' gates =====
// Publishers (publish_settings, publish_halt) take turns under this lock;
// the sites' table takes it too while it decides the gates of an object
// that attaches.  A break-in never takes it.
void publication_lock();
void publication_unlock();
// The sites' table hands over its two walks: every gate shut (async-signal-
// safe), and every gate decided on the settings published now.
void gates_walks(void (*shut)(), void (*decide)());
// The word to decide gates under, when they may open under it (no prompt,
// no break-in, dbg_init has run); whether it is still the word published;
// the decision of a literal label at a constant level under it.
bool gates_may_open(std::uint64_t *word);
bool gates_still_open(std::uint64_t word);
bool gate_silent(std::uint64_t word, const char *label, int level);

// ===== The decision =====

enum : int {
  hit_stop = 1,   // the label matches the stop list
  hit_trace = 2,  // the label matches the trace list and its level passes
  hit_watch = 4,  // watch mode A: every checkpoint checks the watches
  hit_halt = 8,   // a prompt is open: the checkpoint waits for it
  hit_break = 16, // a break-in is asked for: the checkpoint stops whatever its label
  hit_listen = 32, // a child's listener waits to be started (publish_listen); no stop
};

// The watch mode as published now, for a reader outside the lock (a
// non-stop session may change it meanwhile).
int published_watch_mode();
// What the checkpoint of this label and level is to do under the settings
// published now: hit_ bits, 0 for a silent checkpoint.
int decide(const char *label, int level);
// Whether a checkpoint of this label and level is silent under the settings
// published now, matched on the label's current text.
bool label_silent(const char *label, int level);
// The same, and in *cache the word that a site's or an address's cache keeps
// for it (see <monitor/dbg.h>), or 0 when the settings may not be cached
// (a prompt is open, dbg_init has not run).
bool label_silence(const char *label, int level, std::uint64_t *cache);
// The bits of the level in a silence word (<monitor/dbg.h>).
constexpr int level_bits = 17;
// The key of the settings published now, as a silence word holds it (the
// bits above level_bits).
std::uint64_t settings_key();
// The key of the settings of generation g: the generation above the
// level's bits, held at its largest value (which no silence word holds).
constexpr std::uint64_t key_gen_max = (std::uint64_t{1} << (64 - level_bits)) - 1;
inline std::uint64_t settings_key_of(std::uint64_t generation) {
  return (generation < key_gen_max ? generation : key_gen_max) << level_bits;
}

// In a child of fork(): the published word without the all-stop and the break-in.
void settings_after_fork();

}  // namespace monitor

#endif  // MONITOR_SETTINGS_H
