// SPDX-License-Identifier: MIT
// console_socket.h -- what the socket backend (console_socket.cpp) offers the
// console layer.
#ifndef MONITOR_CONSOLE_SOCKET_H
#define MONITOR_CONSOLE_SOCKET_H

#include <cstdio>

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

// A prompt closes (console_prompt_closing): a non-stop session operator goes
// back to running ("\nRUNNING" and the prompt), or is hung up after QUIT.
void socket_prompt_closing(bool quit);
// True on the socket console's listening thread (a non-stop session's
// commands run there).
bool socket_listener_thread();
// What runs one line of a non-stop session, on the listening thread under
// the monitor's lock (true when the session ends), and what is done before
// that lock is taken, where loading may wait for the dynamic loader's lock
// (set by dbg_init).
void socket_set_session_runner(void (*prepare)(), bool (*run)());
// The child of a fork closes its copies of the socket console's descriptors;
// true when the socket was at the known place (DBG_CONSOLE=unix), where the
// child may listen at a socket of its own.
bool socket_after_fork();
// The child's own socket at the known place, for the user it runs as now,
// with its listener started: the console's new output stream, or null when
// it cannot listen (reported on standard error).
FILE *socket_listen_in_child();

}  // namespace monitor

#endif  // MONITOR_CONSOLE_SOCKET_H
