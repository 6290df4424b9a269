// SPDX-License-Identifier: MIT
// sighandler.h -- whether the calling thread runs inside a signal handler,
// for what must not be done there (starting a thread, allocating).
#ifndef MONITOR_SIGHANDLER_H
#define MONITOR_SIGHANDLER_H

namespace monitor {

// True when the calling thread is, or may be, inside a signal handler: it
// runs on its alternate signal stack, or a signal frame of the kernel's lies
// on its stack above the caller (found by the return address that the
// kernel gives every handler, the C library's restorer, followed by the
// saved context of the code it interrupted).  Async-signal-safe: system
// calls and safe reads alone.  Where the frame's layout is not known here
// (other than x86-64), only the alternate stack is looked at.
bool in_signal_handler();

}  // namespace monitor

#endif  // MONITOR_SIGHANDLER_H
