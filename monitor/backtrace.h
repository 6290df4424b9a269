// backtrace.h -- the symbolic backtrace (BT and the crash report).
#ifndef MONITOR_BACKTRACE_H
#define MONITOR_BACKTRACE_H

#include "monitor.h"

namespace monitor {

// BT unwinds by the call-frame information and names the frames from libdw
// (when built with it) or dladdr.  A backtrace begins at the frame that
// holds the prompt's checkpoint: the one that dbg or dbg_init returns to.

// dbg, before its prompt: the return address into the host.
void bt_note_stop(void *return_address);
// dbg_init: its return address, and its own call-frame address (the frame
// above it, its caller's, is the outermost of its thread's backtraces).
void bt_note_init(void *return_address, void *cfa);
// BT: the stopped thread's frames, on the console.
void backtrace_stopped();
// The frames of this thread from the one at code address pc (where a signal
// struck) outward, into out.
void backtrace_from(FILE *out, void *pc);
// Finds the unwinder now (a crash handler will need it).
void bt_prepare();

}  // namespace monitor

#endif  // MONITOR_BACKTRACE_H
