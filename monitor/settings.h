// SPDX-License-Identifier: MIT
// settings.h -- the settings that checkpoints decide on, and their
// publication.  Every write of a setting goes through this module: each
// change is published whole, so that a checkpoint in any thread decides on
// the settings of one publication, never a mix.
#ifndef MONITOR_SETTINGS_H
#define MONITOR_SETTINGS_H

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

// Watch slot i (0..2): its address (null: off) and the value remembered.
void *&watch_addr(int i);
std::int32_t &watch_old(int i);

// dbg_init: the settings a run starts with, published.
void settings_start();
// QUIT and dbg_quit: no stop or trace pattern, level 0, watch and stack
// check off, published.
void settings_switch_off();
// STOP and TRACE: slot (0..9) of list becomes text (it fits), published.
void set_pattern(lst list, int slot, const char *text);
// LEVEL and WATMD, published.  Mode H is set once its watchpoints are armed
// (hwwatch.h), and they are removed before any other mode is set.
void set_level(std::int16_t level);
void set_watch_mode(std::int16_t mode);

// Every setting a status file holds: a copy of them all, taken back whole
// with one publication (LOAD).
enum : int { f_stp_skip, f_trc_skip, f_level, f_gran, f_count, f_mon_mode, f_stk_mode, f_ints };
struct settings_fields {
  std::int16_t ints[f_ints];  // in the order above, the status file's
  void *pt[3];                // watch addresses
  std::int32_t old[3];        // remembered watched values
  lst stop;                   // stop patterns
  lst trc;                    // trace patterns
};
void settings_copy(settings_fields *s);
// Mode H in the copy is armed first, at the copy's addresses (hwwatch.h).
void settings_take(const settings_fields &s);

// ===== Publication =====

// Compiles the settings of now for the checkpoints and publishes them.
void publish_settings();
// The generation of the published settings: it changes with every
// publication and every opening and closing of the prompt.
std::uint64_t settings_generation();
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
};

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

// In a child of fork(): the published word without the all-stop and the break-in.
void settings_after_fork();

}  // namespace monitor

#endif  // MONITOR_SETTINGS_H
