// SPDX-License-Identifier: MIT
// hwwatch.h -- watch mode H: the three watch slots as the processor's write
// watchpoints, in every thread, and the stop in the writing thread.
#ifndef MONITOR_HWWATCH_H
#define MONITOR_HWWATCH_H

#include <cstdint>

namespace monitor {

// What a trap of one of the monitor's events does, in the writing thread,
// in the signal handler (never while the thread is inside the monitor):
// slot and gen name the arming, context is the signal's.
typedef void (*hw_stop_fn)(int slot, std::uint32_t gen, void *context);
// dbg_init: the stop at a watched write.
void hw_init(hw_stop_fn stop);
// The address that slot is armed at, when gen is its arming of now; null for
// a trap of an earlier arming, or of a slot that is off.
void *hw_trap_address(int slot, std::uint32_t gen);

// Arms the watch slots at these addresses (null: off) for mode H, in every
// thread of the process, in place of whatever was armed before.  All or
// nothing: when a slot's address is outside user space or not a multiple
// of 4 (checked before the system is asked), or the system refuses the
// events, writes the message and returns false, and what was armed before
// stays armed.  With no address at all it still asks the system for one
// event, so that an unavailable mode H is refused at once.
bool hw_arm_all(void *const addr[3]);

// Re-arms slot i (0 to 2) at addr (null: the slot is off) while mode H is
// armed; false after the message, with the slot's events as they were.
bool hw_arm_slot(int i, void *addr);

// Removes every event: a watch mode other than H, QUIT, dbg_quit, dbg_init,
// each before the settings change.
void hw_disarm();

// In a child of fork(): the events of watch mode H are the parent's (the kernel gives
// a child process none): their descriptors are closed, and the child's
// watch mode is O.
void hw_after_fork();

}  // namespace monitor

#endif  // MONITOR_HWWATCH_H
