// hwwatch.h -- watch mode H: the three watch slots as the processor's write
// watchpoints, in every thread, and the stop in the writing thread.
#ifndef MONITOR_HWWATCH_H
#define MONITOR_HWWATCH_H

namespace monitor {

// Arms the watch slots at these addresses (null: off) for mode H, in every
// thread of the process, in place of whatever was armed before.  All or
// nothing: when a slot's address is not a multiple of 4, or the system
// refuses the events, writes the message and returns false, and what was
// armed before stays armed.  With no address at all it still asks the
// system for one event, so that an unavailable mode H is refused at once.
bool hw_arm_all(void *const addr[3]);

// Re-arms slot i (0 to 2) at addr (null: the slot is off) while mode H is
// armed; false after the message, with the slot's events as they were.
bool hw_arm_slot(int i, void *addr);

// Removes every event: a watch mode other than H, QUIT, dbg_quit, dbg_init.
void hw_disarm();

// The fork child's part: the parent's events are not the child's (the
// kernel gives a child process none), so their descriptors are closed and
// the child's watch mode is O.
void hw_child_reset();

}  // namespace monitor

#endif  // MONITOR_HWWATCH_H
