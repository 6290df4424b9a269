// SPDX-License-Identifier: MIT
// sites.h -- the call-site table: every site of the checkpoint macro, the address cache of
// labels in read-only memory, and the SITES listing.
#ifndef MONITOR_SITES_H
#define MONITOR_SITES_H

#include "monitor.h"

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
// The SITES listing: every call site, or those whose label matches pattern.
void list_sites(const char *pattern);
// Calls add for every label the site table knows that begins with prefix.
void list_labels(const char *prefix, void (*add)(const char *label, void *ctx), void *ctx);

// In a child of fork(): the lock of the objects' list made anew.
void sites_after_fork();

}  // namespace monitor

#endif  // MONITOR_SITES_H
