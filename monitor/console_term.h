// SPDX-License-Identifier: MIT
// console_term.h -- what the terminal and standard-stream backends
// (console_term.cpp) offer the console layer.
#ifndef MONITOR_CONSOLE_TERM_H
#define MONITOR_CONSOLE_TERM_H

#include <cstddef>
#include <cstdio>

namespace monitor {

struct console_backend;

// Standard input and output (the default console), and the controlling
// terminal (DBG_CONSOLE=tty).
extern const console_backend stdio_backend;
extern const console_backend tty_backend;

// Writes out what the terminal's stream under the console's holds.
void flush_screen();

// Reads a line with the line editor when `console` is at a terminal that can
// edit now; returns what edit_line returns, -1 when the line is to be read
// plain.
int edit_at_terminal(const console_backend &console, char *buf, std::size_t size);

}  // namespace monitor

#endif  // MONITOR_CONSOLE_TERM_H
