// SPDX-License-Identifier: MIT
// console.h -- the console: where the prompt is, where the operator's lines
// come from and where all monitor output goes (DBG_CONSOLE), the operator
// lines that dbg_init runs first (DBG_COMMANDS), and the break-in.
#ifndef MONITOR_CONSOLE_H
#define MONITOR_CONSOLE_H

#include <cstddef>
#include <cstdio>

#include "lineedit.h"
#include "settings.h"

namespace monitor {

// One kind of console, as a table of operations.  A backend gives bytes of
// operator input one at a time; the line is put together (and DBG_COMMANDS
// lines are put in front of it) by the console layer, the same for all.
struct console_backend {
  const char *name;
  // Sets up the console from what follows "name:" in DBG_CONSOLE (the stdio,
  // tty and test backends take none) and returns its output stream; null
  // when it cannot be set up (it has reported why on standard error).
  FILE *(*open)(const char *arg);
  // The next byte of input, or one of the two ends below.  Called with the
  // output flushed.
  int (*read_byte)();
  // True when the operator is at a terminal (the break-in by Ctrl-C).
  bool (*at_terminal)();
  // The terminal's input and output streams, for line editing, when the
  // operator is at a terminal now; false otherwise.
  bool (*terminal_streams)(FILE **in, FILE **out);
  // True when someone can read the output now: false for a socket with
  // nobody connected and for no console.  Async-signal-safe.
  bool (*has_operator)();
};

// For the backends: a stream that takes everything and keeps nothing (the
// output of no console).
FILE *null_stream();

enum : int {
  input_ended = -1,   // input has ended for good: every later prompt is GO
  input_hangup = -2,  // the operator has left: this prompt is GO, a later one asks again
};

// dbg_init: chooses the console on the first call (DBG_CONSOLE) and sets
// dbg_stream; then, once the settings are published, console_ready starts
// taking operators (a socket console) and arms the DBG_COMMANDS lines.
void console_start();
void console_ready();

// Reads one operator line into buf (the newline dropped): the next
// DBG_COMMANDS line while there is one, else a line from the console.  A
// line longer than size - 1 characters is consumed whole and reported as too
// long.  Returns one of line_ok ... line_ended (monitor.h).
int console_read_line(char *buf, std::size_t size);

// The console in use, for tests: the backend's name.
const char *console_name();

// A prompt is closing (the command loop ends, the prompt still held): reports a
// break-in handler that the host has replaced since the last look; a
// non-stop session goes back to running, or ends after QUIT.
void console_prompt_closing(bool quit);



// ===== For the crash handler =====
// What must not be missed goes to standard error when nobody watches.

// True when the console has an operator now (see has_operator).
bool console_has_operator();
// A socket console with nobody connected: writes "monitor: waiting N s for
// an operator at PATH" on standard error and waits at most *ms_left
// milliseconds for an operator to connect; true when one did.  *ms_left
// loses the time waited.  False at once for other consoles.
bool console_wait_operator(long *ms_left);
// True when the last line asked for was not read because the operator of a
// socket console hung up (the prompt ended as GO; another may come).
bool console_hung_up();
// The process is about to die by a signal: the socket file goes.
// Async-signal-safe.
void console_process_ends();

// For in-process tests: the test backend reads `input` (len bytes, then the
// operator leaves, as a peer hanging up does) and writes into `out`.  It
// becomes the console at once; console_use_stdio goes back to standard input
// and output.
void console_use_test(const char *input, std::size_t len, FILE *out);
void console_use_stdio();


// Reads the operator's answer to a question (SAVE, TRCMD) into buf: "" and
// line_ended once input has ended.
int read_reply(char *buf, std::size_t size);

// In a child of fork(): a standard-input console (or a terminal) stays the child's.  A
// socket console is the parent's: the child closes its copies of it.  At the
// known place (DBG_CONSOLE=unix) the child gets a console of its own, whose
// listener starts at its first checkpoint outside a signal handler, or at a
// dbg_init in the child (console_child_listen); with unix:PATH it has none.
void console_after_fork();
// A child of fork whose socket console waits for its listener: starts it at
// its own PID.sock, in the folder of the user the process runs as now.
// `at_checkpoint`: called from a checkpoint, which leaves it to a later one
// when it runs inside a signal handler.  With the monitor's lock held.
void console_child_listen(bool at_checkpoint);

}  // namespace monitor

#endif  // MONITOR_CONSOLE_H
