// SPDX-License-Identifier: MIT
// client.h -- the parts of monitor-console: reaching a program's socket
// console (client.cpp), the operator's session at it (monitor-console.cpp),
// and the listing of the user's monitored processes and the commands run in
// many of them at once (fleet.cpp).
#ifndef MONITOR_CLIENT_H
#define MONITOR_CLIENT_H

#include <sys/types.h>
#include <sys/stat.h>

#include <cstddef>

namespace monitor {

// ===== Reaching a program (client.cpp) =====

constexpr std::size_t path_max = 108;  // a socket's path, as an address holds it

// A target of the command line: a process id stands for its socket in the
// user's folder of sockets (as root, in another user's folder when it is
// not in root's own), anything else is a socket's path.  False, with
// the reason in why, when it names no socket that could be reached.
bool target_path(const char *target, char (&path)[path_max], char *why, std::size_t why_size);
// Connects an operator to the socket at path: the descriptor (blocking,
// close-on-exec), or -1 with errno.
int connect_operator(const char *path);
// The process and user at the other end of a connection; false when unknown.
bool peer_of(int fd, pid_t *pid, uid_t *uid);
// A non-stop session at the socket at path (the request "nonstop", or
// "nonstop quiet": no records): the descriptor (blocking), its first bytes
// "\nRUNNING" still unread; nonstop_busy when another operator is there,
// nonstop_unknown when the monitor has no such sessions, or -1 with errno.
enum : int { nonstop_busy = -2, nonstop_unknown = -3 };
// A connection from a request address that has sent the request line, not
// yet answered (non-blocking): the descriptor, or -1 with errno.
int send_request(const char *path, const char *request);
int connect_nonstop(const char *path, bool quiet, int timeout_ms);
// One request (socket_place.h) to the socket at path, answered within
// timeout_ms: the answer line without its newline.  False when it could not
// be asked, or no whole answer came in time.
bool ask(const char *path, const char *request, char *answer, std::size_t size, int timeout_ms);
// Writes all of buf; false on an error.
bool write_all(int fd, const char *buf, std::size_t n);
// Milliseconds of a steady clock.
long now_ms();

// ===== Other users' programs, for root (client.cpp) =====

// True when the client runs as root: it lists and reaches every user's
// monitored processes, checks each listener it reaches, and shows what the
// programs send with their control characters replaced.
bool as_root();
// The folders of monitored processes: the client's own user's first
// (socket_folder: *own_error is its failure, 0 when it is there), then, with
// `others` (root), every other user's that is a real folder of that user's
// alone: /tmp/monitor-UID and /run/user/UID/monitor.  Returns how many.
struct user_folder {
  char path[path_max];
  uid_t uid;
};
int user_folders(user_folder *out, int max, bool others, int *own_error);
// A connection to the socket at path, checked as root checks it: the
// listener's user (SO_PEERCRED) owns the socket's folder, and a socket
// named PID.sock is that process's.  False, with the reason in why, when it
// is not.  True at once when the client is not root.
bool listener_checked(int fd, const char *path, char *why, std::size_t why_size);
// The program's name, the file name of /proc/PID/exe, printable: false
// (buf "?") when it cannot be read.
bool program_name(long pid, char *buf, std::size_t size);
// Replaces the control characters of buf[0..n) (all but newline and tab) by
// '?', when the client runs as root.
void printable(char *buf, std::size_t n);
// The name of user uid, or its number.
void user_name(uid_t uid, char *buf, std::size_t size);

// ===== Many programs (fleet.cpp) =====

// --list: a line for each monitored process of the user (with json, one
// JSON object each); the exit status.
int list_processes(bool json = false);
// -c: the commands in every target (or, with all, every monitored process
// of the user), at once; a target that reaches no checkpoint within wait_s
// seconds is given up.  The exit status.
// With all_users (root), every listed process of every user; with nonstop,
// in non-stop sessions: no program is stopped.
int run_everywhere(const char *commands, char *const *targets, int n, bool all, bool all_users,
                   double wait_s, bool nonstop = false);

}  // namespace monitor

#endif  // MONITOR_CLIENT_H
