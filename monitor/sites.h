// SPDX-License-Identifier: MIT
// sites.h -- the call-site table: every site of the checkpoint macro, the address cache of
// labels in read-only memory, and the SITES listing.
#ifndef MONITOR_SITES_H
#define MONITOR_SITES_H

#include <monitor/dbg.h>

#include "monitor.h"
#include "settings.h"

namespace monitor {

// The main program's read-only segment, where a label cannot change: the
// range of addresses that dbg caches decisions for.
extern std::uintptr_t label_range_start, label_range_size;
inline bool in_label_range(const char *label) {
  return reinterpret_cast<std::uintptr_t>(label) - label_range_start < label_range_size;
}
// The decision for a label in that range, from the cache (inline: a word of
// the address's tag, the generation and the level part of a silence word),
// or made and cached out of line.
constexpr int address_slot_bits = 12, address_level_bits = 17;
constexpr int address_gen_bits = 64 - 16 - address_level_bits;
extern std::atomic<std::uint64_t> address_cache[1 << address_slot_bits];
bool address_silent_miss(const char *label, int level);
inline bool address_silent(const char *label, int level) {
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(label) - label_range_start;
  std::uint64_t word =
      address_cache[offset & ((1u << address_slot_bits) - 1)].load(std::memory_order_relaxed);
  std::uint64_t gen = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED) >> address_level_bits;
  constexpr std::uint64_t gen_max = (std::uint64_t{1} << address_gen_bits) - 1;
  if (gen > gen_max) gen = gen_max;
  constexpr int low_bits = address_gen_bits + address_level_bits;
  if ((word >> low_bits) == (offset >> address_slot_bits) &&
      (word & ((std::uint64_t{1} << low_bits) - 1)) >= (gen << address_level_bits | dbg_level_key_(level)))
    return true;
  return address_silent_miss(label, level);
}
// ===== A site's decision =====
// (dbg_site_silent, <monitor/dbg_sites.h>, is the whole of it.)

// What a silence word says of a checkpoint at this level: 1 silent, 0 not
// silent (decided under the settings of now), -1 nothing (a word of earlier
// settings, or none).
inline int word_answer(std::uint64_t word, int level) {
  std::uint64_t key = __atomic_load_n(&dbg_silence_key, __ATOMIC_RELAXED);
  if (word >= (key | dbg_level_key_(level))) return 1;
  if (key != 0 && word >> level_bits == key >> level_bits) return 0;
  return -1;
}
// A literal label's site decided afresh (its word, as read, did not answer):
// the decision, with the site's silence word refreshed.
bool literal_site_decide(dbg_site *site, const char *stop, int level, std::uint64_t word);
// The decision of a site whose label is a literal, from its silence word
// when that answers.  A word decided under the settings of now that did not
// pass says that the checkpoint is not silent at this level: no need to
// match again (the checkpoint decides once more under the lock in any case).
inline bool literal_site_silent(dbg_site *site, const char *stop, int level) {
  std::uint64_t word = __atomic_load_n(&site->silent, __ATOMIC_RELAXED);
  int answer = word_answer(word, level);
  if (answer >= 0) return answer;
  return literal_site_decide(site, stop, level, word);
}

// The SITES listing: every call site, or those whose label matches pattern.
void list_sites(const char *pattern);
// Calls add for every label the site table knows that begins with prefix.
void list_labels(const char *prefix, void (*add)(const char *label, void *ctx), void *ctx);

// In a child of fork(): the lock of the objects' list made anew.
void sites_after_fork();

}  // namespace monitor

#endif  // MONITOR_SITES_H
