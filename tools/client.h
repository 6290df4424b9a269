// SPDX-License-Identifier: MIT
// client.h -- the parts of monitor-console: reaching a program's socket
// console (client.cpp), the operator's session at it (monitor-console.cpp),
// and the listing of the user's monitored processes and the commands run in
// many of them at once (fleet.cpp).
#ifndef MONITOR_CLIENT_H
#define MONITOR_CLIENT_H

#include <sys/types.h>

#include <cstddef>

namespace monitor {

// ===== Reaching a program (client.cpp) =====

constexpr std::size_t path_max = 108;  // a socket's path, as an address holds it

// A target of the command line: a process id stands for its socket in the
// user's folder of sockets, anything else is a socket's path.  False, with
// the reason in why, when it names no socket that could be reached.
bool target_path(const char *target, char (&path)[path_max], char *why, std::size_t why_size);
// Connects an operator to the socket at path: the descriptor (blocking,
// close-on-exec), or -1 with errno.
int connect_operator(const char *path);
// The process and user at the other end of a connection; false when unknown.
bool peer_of(int fd, pid_t *pid, uid_t *uid);
// One request (socket_place.h) to the socket at path, answered within
// timeout_ms: the answer line without its newline.  False when it could not
// be asked, or no whole answer came in time.
bool ask(const char *path, const char *request, char *answer, std::size_t size, int timeout_ms);
// Writes all of buf; false on an error.
bool write_all(int fd, const char *buf, std::size_t n);
// Milliseconds of a steady clock.
long now_ms();

// ===== Many programs (fleet.cpp) =====

// --list: a line for each monitored process of the user (with json, one
// JSON object each); the exit status.
int list_processes(bool json = false);
// -c: the commands in every target (or, with all, every monitored process
// of the user), at once; a target that reaches no checkpoint within wait_s
// seconds is given up.  The exit status.
int run_everywhere(const char *commands, char *const *targets, int n, bool all, double wait_s);

}  // namespace monitor

#endif  // MONITOR_CLIENT_H
