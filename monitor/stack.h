// SPDX-License-Identifier: MIT
// stack.h -- the frame-pointer stack walker.
#ifndef MONITOR_STACK_H
#define MONITOR_STACK_H

#include "monitor.h"

namespace monitor {

namespace stack_owner {
extern std::uintptr_t *top;  // defined and written in stack.cpp alone (stack_start)
}
// The frame of dbg_init's caller: the outer end of walks.  Read-only here.
inline constexpr std::uintptr_t *const &dbg_top_stk = stack_owner::top;
extern __thread std::uintptr_t *dbg_frame_ptr;   // frame reached by this thread's walk
// dbg_init: `top` (the frame of dbg_init's caller) is the outer end of walks.
void stack_start(std::uintptr_t *top);


// Set when a host's object was built without the frame-pointer options
// (MONITOR_FRAME_POINTERS=OFF): STACK then says so before its walk.
extern bool host_without_frame_pointers;

int stk_dmp(int mode);
// The walk of stk_dmp from the frame at `frame`, a function's own frame
// address: the frames past it, its caller and its caller's caller (mode 1
// lists them); false when a bad link ended it.
int stack_walk(void *frame, int mode);

}  // namespace monitor

#endif  // MONITOR_STACK_H
