// console.h -- the console: where the prompt is, where the operator's lines
// come from and where all monitor output goes (DBG_CONSOLE), the operator
// lines that dbg_init runs first (DBG_COMMANDS), and the break-in.
#ifndef MONITOR_CONSOLE_H
#define MONITOR_CONSOLE_H

#include <cstddef>
#include <cstdio>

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
};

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

// For in-process tests: the test backend reads `input` (len bytes, then the
// operator leaves, as a peer hanging up does) and writes into `out`.  It
// becomes the console at once; console_use_stdio goes back to standard input
// and output.
void console_use_test(const char *input, std::size_t len, FILE *out);
void console_use_stdio();

// The break-in, in checkpoint.cpp: the next checkpoint in any thread stops.
// Async-signal-safe (one lock-free compare-exchange loop).  Returns
// break_set, break_pending (one was asked for already and no checkpoint has
// stopped for it yet) or break_at_prompt (a prompt is open; nothing changed
// unless `even_at_prompt`).
enum : int { break_set = 0, break_pending = 1, break_at_prompt = 2 };
int publish_break(bool even_at_prompt);
// True while a prompt is open (the published word's halt bit), in checkpoint.cpp.
bool halt_published();

// ===== Line editing (lineedit.cpp) =====

// True when the monitor was built with libedit.
bool line_editing_built();
// Opens libedit (dlopen), once; true when it is at hand.  It takes the
// dynamic loader's lock, so the monitor calls it at dbg_init, before any
// prompt can hold a thread; edit_line never loads it.
bool line_editing_load();
// Reads a line at the terminal with editing, history and completion; the
// prompt is on the screen already, its text after the last newline given.
// Returns line_ok, line_empty or line_too_long, line_ended for Ctrl-D on an
// empty line (GO for this prompt alone), or -1 when there is no editing.
int edit_line(FILE *in, FILE *out, const char *prompt, char *buf, std::size_t size);

// The labels that Tab completes after STOP n, TRACE n and SITES: the call-site
// table defines this and calls add for every label it knows that begins with
// prefix.  Not defined (null), nothing is completed there.
extern "C" void monitor_complete_labels(const char *prefix,
                                        void (*add)(const char *label, void *ctx), void *ctx)
    __attribute__((weak));

}  // namespace monitor

#endif  // MONITOR_CONSOLE_H
