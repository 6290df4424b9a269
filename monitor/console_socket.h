// SPDX-License-Identifier: MIT
// console_socket.h -- what the socket backend (console_socket.cpp) offers the
// console layer.
#ifndef MONITOR_CONSOLE_SOCKET_H
#define MONITOR_CONSOLE_SOCKET_H

namespace monitor {

struct console_backend;

// The console on a Unix-domain socket (DBG_CONSOLE=unix:PATH).
extern const console_backend socket_backend;

// Starts taking operators, once the settings are published: a connection
// before that waits in the socket's queue.  Does nothing unless the socket
// console was opened.
void start_listener();

// Waits at most *ms_left milliseconds for an operator to connect, having
// said so on standard error; true when one did (the crash handler).  The
// time waited is taken off *ms_left.
bool socket_wait_operator(long *ms_left);

// Removes the socket file, when this process made it and it is still
// there.  Async-signal-safe.
void remove_socket_file();

// The child of a fork closes its copies of the socket console's descriptors.
void socket_after_fork();

}  // namespace monitor

#endif  // MONITOR_CONSOLE_SOCKET_H
