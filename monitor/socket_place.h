// SPDX-License-Identifier: MIT
// socket_place.h -- where the socket consoles of one user are found
// (DBG_CONSOLE=unix with no path), and the requests that a client makes of a
// socket console without becoming its operator.  Used by the socket backend
// and by monitor-console, which links this file alone.
#ifndef MONITOR_SOCKET_PLACE_H
#define MONITOR_SOCKET_PLACE_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

namespace monitor {

// ===== The folder =====

// The folder of the socket consoles of the user the process runs as now
// (its effective user): $XDG_RUNTIME_DIR/monitor when that runtime folder
// is the user's own, else /tmp/monitor-UID (an XDG_RUNTIME_DIR that is not
// an absolute path is ignored, as the XDG rules say).  With `make`, a missing folder is
// made with mode 0700.  It is given in buf (also on failure, for messages)
// and used only when it is a real folder, not a symbolic link, owned by the
// user, with no access for anybody else.  Returns 0, or ENOENT (not there),
// EPERM (not such a folder), ENAMETOOLONG or mkdir's error.
int socket_folder(char *buf, std::size_t size, bool make);
// folder/PID.sock, the socket of process pid; false when it does not fit.
bool socket_path_of(const char *folder, long pid, char *buf, std::size_t size);
// The process id that a name in the folder ("PID.sock") stands for, or 0.
long socket_name_pid(const char *name);

// ===== Requests =====
// A client whose socket is bound to an abstract address that begins with
// request_prefix is not an operator: it sends one line, a request, within a
// second of connecting, gets one line back, and is closed.  It never breaks
// in, never takes the operator's place and sees none of the console's output.
// An operator connects from a socket with no address, as every plain client
// (socat, nc -U) does.  The kind of a connection is known from its address
// when it is taken, so no wait, and no timing, decides it.

constexpr char request_prefix[] = "monitor-request:";  // after the abstract address's NUL
constexpr std::size_t request_max = 64;                // a request line, with its newline

// "status": one line "PID PROGRAM STATE", STATE being "running", "stopped at
// LABEL" (a prompt is open, with an operator or without) or "operator
// connected" (an operator is there and the program runs).
constexpr char request_status[] = "status";
constexpr char state_running[] = "running", state_stopped[] = "stopped at ",
               state_connected[] = "operator connected";
// "break", from the process of the operator connected now: the break-in
// asked for, as Ctrl-C at a terminal asks for it.  The answer is "set",
// "pending" (asked for already, no checkpoint has stopped for it yet), "at
// prompt" (a prompt is open; nothing changed) or "no operator" (the asker is
// not the operator's process).
constexpr char request_break[] = "break";
constexpr char break_set_answer[] = "set", break_pending_answer[] = "pending",
               break_at_prompt_answer[] = "at prompt", break_refused_answer[] = "no operator";

// "nonstop": the connection stays open as a non-stop session, an operator
// whose commands run while the program runs.  The monitor answers
// "\nRUNNING" and its prompt, or "\nConsole busy" when another operator is
// there; a monitor without such sessions answers "unknown request".  With
// "nonstop quiet" the session gets no trace records (monitor-console -n -c).
constexpr char request_nonstop[] = "nonstop";
constexpr char request_nonstop_quiet[] = "nonstop quiet";
// "follow": the connection stays open as a follower, which gets the records
// that the ring holds, then every trace record, one a line; "(N records not
// sent)" for those it did not read in time.  At most 8 at once, besides the
// operator: another gets "Too many followers".
constexpr char request_follow[] = "follow";
// "follow json": the same, each record as a JSON line (as trace mode L
// writes it) and {"not_sent": N} for those not read in time; a monitor
// without it answers "unknown request".
constexpr char request_follow_json[] = "follow json";

// ===== Marks =====
// An operator's line that begins with mark_prefix is no command: when the
// monitor reads it, at a prompt or at a question, it answers "\n" and the
// line itself, and reads the next line in its place.  A client that sends a
// mark after a command learns from the answer that the monitor has asked
// for the line after it: the command has run.
constexpr char mark_prefix[] = "\033monitor-mark ";

// True when an accepted connection's peer address (as accept gives it)
// marks a request.
bool is_request_address(const sockaddr_un &addr, socklen_t len);
// The client's side: a socket bound to a request address of its own, not yet
// connected, close-on-exec and non-blocking; -1 on failure.
int request_socket();

}  // namespace monitor

#endif  // MONITOR_SOCKET_PLACE_H
