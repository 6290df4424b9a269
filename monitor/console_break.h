// SPDX-License-Identifier: MIT
// console_break.h -- the break-in by signal (console_break.cpp), for the
// console layer.
#ifndef MONITOR_CONSOLE_BREAK_H
#define MONITOR_CONSOLE_BREAK_H

namespace monitor {

// Installs the break-in signals once the console is chosen: Ctrl-C (SIGINT)
// and Ctrl-\ (SIGQUIT) when the operator is at a terminal, and the signal
// that DBG_BREAK names, each unless the host handles it already.
void install_break_signals(bool at_terminal);

// When a prompt closes: a break-in handler that the host has replaced since
// is reported on the console, once for each signal.
void check_break_signals();

}  // namespace monitor

#endif  // MONITOR_CONSOLE_BREAK_H
