// SPDX-License-Identifier: MIT
// fleet.cpp -- many programs at once: the listing of the user's monitored
// processes (--list), and commands run in many of them in parallel (-c).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "cmdwords.h"
#include "command_table.h"
#include "jsonstr.h"
#include "socket_place.h"

namespace monitor {

namespace {

constexpr int list_wait_ms = 200;  // a status not answered by then: "not answering"
constexpr int targets_max = 4096;  // processes reached at once

// ===== The folders =====

struct found {
  long pid;
  ino_t ino;      // of its socket file, to remove that file and no other
  uid_t uid;      // the folder's user
  int dir;        // the folder, open (-1 once closed)
  char name[32];  // "PID.sock"
  char path[path_max];
};

int by_pid(const void *a, const void *b) {
  long x = static_cast<const found *>(a)->pid, y = static_cast<const found *>(b)->pid;
  return x < y ? -1 : x > y;
}

void folder_error(const char *folder, int error) {
  std::fprintf(stderr, "monitor-console: %s: %s\n", folder,
               error == EPERM ? "not a folder of yours alone" : std::strerror(error));
}

// A socket file left by a process that is gone is removed: only when it is
// still that file, a socket, and the user's own (another user's folder is
// left as it is).
void remove_stale(const found &f) {
  struct stat st;
  if (f.dir >= 0 && f.uid == geteuid() && fstatat(f.dir, f.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISSOCK(st.st_mode) && st.st_uid == geteuid() && st.st_ino == f.ino)
    unlinkat(f.dir, f.name, 0);
}

// The sockets of one folder whose processes live, added to list from n on;
// those of processes that are gone are removed.  Names of other kinds, and
// files that are not the folder's user's sockets, are left alone.
int live_sockets(const user_folder &folder, int dir, found *list, int n, int max) {
  int d = dup(dir);
  DIR *listing = d >= 0 ? fdopendir(d) : nullptr;
  if (!listing) {
    if (d >= 0) close(d);
    return n;
  }
  while (dirent *e = readdir(listing)) {
    long pid = socket_name_pid(e->d_name);
    struct stat st;
    if (!pid || std::strlen(e->d_name) >= sizeof list[0].name || n == max) continue;
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != folder.uid)
      continue;
    found f = {pid, st.st_ino, folder.uid, dir, {}, {}};
    std::strcpy(f.name, e->d_name);
    if (!socket_path_of(folder.path, pid, f.path, sizeof f.path)) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      remove_stale(f);
      continue;
    }
    list[n++] = f;
  }
  closedir(listing);
  return n;
}

constexpr int folders_max = 256;

// The monitored processes in the folders (user_folders), sorted by process
// id, each folder open in dirs[] (closed by close_folders).  -1 when the
// user's own folder cannot be used and there is no other (reported, unless
// it is not there yet: then 0).
int find_all(bool others, found *list, int max, int (&dirs)[folders_max], int *ndirs) {
  static user_folder folders[folders_max];
  int own_error;
  int nf = user_folders(folders, folders_max, others, &own_error);
  *ndirs = 0;
  if (own_error != 0 && own_error != ENOENT) {
    char own[path_max];
    socket_folder(own, sizeof own, false);
    folder_error(own, own_error);
    if (nf == 0) return -1;
  }
  int n = 0;
  for (int i = 0; i < nf; i++) {
    int fd = open(folders[i].path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    dirs[(*ndirs)++] = fd;
    n = live_sockets(folders[i], fd, list, n, max);
  }
  std::qsort(list, static_cast<std::size_t>(n), sizeof list[0], by_pid);
  return n;
}

void close_folders(const int (&dirs)[folders_max], int ndirs) {
  for (int i = 0; i < ndirs; i++) close(dirs[i]);
}

// ===== --list =====

struct status_query {
  int fd;  // -1 once answered, refused or given up
  bool answered, refused, wrong;  // wrong: the listener is not the socket's (root's check)
  std::size_t got;
  char answer[256];
  char why[160];
};

// Sends the status request to every socket at once; waits list_wait_ms in all.
void ask_status(const found *list, status_query *q, int n) {
  long end = now_ms() + list_wait_ms;
  for (int i = 0; i < n; i++) {
    q[i] = {-1, false, false, false, 0, {}, {}};
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, list[i].path);
    int fd = request_socket();
    if (fd < 0) continue;
    static const char line[] = "status\n";
    static_assert(sizeof line - 1 == sizeof request_status);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      // Nothing listens there: no process will answer at this file again.
      q[i].refused = errno == ECONNREFUSED;
      close(fd);
      continue;
    }
    if (!listener_checked(fd, list[i].path, q[i].why, sizeof q[i].why)) {
      q[i].wrong = true;
      close(fd);
      continue;
    }
    if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) != sizeof line - 1) {
      close(fd);
      continue;
    }
    q[i].fd = fd;
  }
  for (;;) {
    pollfd p[targets_max];
    int map[targets_max], k = 0;
    for (int i = 0; i < n; i++)
      if (q[i].fd >= 0) {
        p[k] = {q[i].fd, POLLIN, 0};
        map[k++] = i;
      }
    long left = end - now_ms();
    if (k == 0 || left <= 0) break;
    if (poll(p, static_cast<nfds_t>(k), static_cast<int>(left)) <= 0) continue;
    for (int j = 0; j < k; j++) {
      if (!p[j].revents) continue;
      status_query &s = q[map[j]];
      ssize_t got = recv(s.fd, s.answer + s.got, sizeof s.answer - 1 - s.got, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        s.got += static_cast<std::size_t>(got);
        s.answer[s.got] = '\0';
        char *nl = std::strchr(s.answer, '\n');
        if (!nl && s.got + 1 < sizeof s.answer) continue;
        if (nl) *nl = '\0';
        s.answered = nl != nullptr;
      }
      close(s.fd);
      s.fd = -1;
    }
  }
  for (int i = 0; i < n; i++)
    if (q[i].fd >= 0) close(q[i].fd);
}

// The state in a status answer "PID PROGRAM STATE" of process pid: what
// follows the program's name (one word), or null when the answer is not
// that process's.
const char *state_of(const char *answer, long pid) {
  char head[24];
  int len = std::snprintf(head, sizeof head, "%ld ", pid);
  if (std::strncmp(answer, head, static_cast<std::size_t>(len)) != 0) return nullptr;
  const char *space = std::strchr(answer + len, ' ');
  return space && space[1] ? space + 1 : nullptr;
}

// Appends ,"key":"text" (JSON-escaped) to line, at `at`.
std::size_t add_json(char *line, std::size_t size, std::size_t at, const char *key, const char *text,
                     std::size_t len) {
  int k = std::snprintf(line + at, size - at, ",\"%s\":", key);
  if (k < 0 || static_cast<std::size_t>(k) >= size - at) return at;
  at += static_cast<std::size_t>(k);
  bool cut;
  return at + json_string(line + at, size - at, text, len, &cut);
}

// The JSON object of one process: its state as its status answer says it
// (null: it did not answer) taken apart into a state word and a label.
void json_of(long pid, const char *program, const char *user, const char *said, char *line,
             std::size_t size) {
  const char *state = "not answering", *label = nullptr;
  static const char stopped[] = "stopped at ";
  if (said && std::strcmp(said, "running") == 0) {
    state = "running";
  } else if (said && std::strcmp(said, "operator connected") == 0) {
    state = "operator";
  } else if (said && std::strncmp(said, stopped, sizeof stopped - 1) == 0) {
    label = said + sizeof stopped - 1;
    state = std::strcmp(label, "FAULT") == 0 ? "fault" : "stopped";
    if (state[0] == 'f') label = nullptr;
  }
  std::size_t at = static_cast<std::size_t>(std::snprintf(line, size, "{\"pid\":%ld", pid));
  at = add_json(line, size - 3, at, "program", program, std::strlen(program));
  at = add_json(line, size - 3, at, "user", user, std::strlen(user));
  at = add_json(line, size - 3, at, "state", state, std::strlen(state));
  if (label) at = add_json(line, size - 3, at, "label", label, std::strlen(label));
  std::snprintf(line + at, size - at, "}\n");
}

}  // namespace

int list_processes(bool json) {
  static found list[targets_max];
  static status_query q[targets_max];
  int dirs[folders_max], ndirs;
  int n = find_all(as_root(), list, targets_max, dirs, &ndirs);
  if (n < 0) return 1;
  ask_status(list, q, n);
  for (int i = 0; i < n; i++) {
    if (q[i].refused) {
      remove_stale(list[i]);
      continue;
    }
    // The program's name as the file it runs (a server may rewrite its
    // command line); the monitor's own name for it where /proc says nothing.
    char program[160], state[200], line[512];
    const char *said = q[i].answered ? state_of(q[i].answer, list[i].pid) : nullptr;
    if (!program_name(list[i].pid, program, sizeof program) && said) {
      const char *word = std::strchr(q[i].answer, ' ') + 1;
      std::snprintf(program, sizeof program, "%.*s", static_cast<int>(said - 1 - word), word);
    }
    if (q[i].wrong)
      std::snprintf(state, sizeof state, "%s", q[i].why);
    else
      std::snprintf(state, sizeof state, "%s", said ? said : "not answering");
    if (json) {
      // (JSON strings take any bytes: nothing to make printable.)
      char user[64];
      user_name(list[i].uid, user, sizeof user);
      char object[1024];
      json_of(list[i].pid, program, user, q[i].wrong ? nullptr : said, object, sizeof object);
      if (!write_all(STDOUT_FILENO, object, std::strlen(object))) break;
      continue;
    }
    if (as_root()) {
      char user[64];
      user_name(list[i].uid, user, sizeof user);
      std::snprintf(line, sizeof line, "%ld %s %s %s\n", list[i].pid, user, program, state);
    } else {
      std::snprintf(line, sizeof line, "%ld %s %s\n", list[i].pid, program, state);
    }
    printable(line, std::strlen(line) - 1);
    if (!write_all(STDOUT_FILENO, line, std::strlen(line))) break;
  }
  close_folders(dirs, ndirs);
  return 0;
}

// ===== -c =====

namespace {

// The command words of the table, by row, to tell the lines that resume.
#define NAME_ROW(name, letters, args, action, completes, from, summary1, summary2) name,
const char *const command_names[] = {MONITOR_COMMANDS(NAME_ROW)};
#undef NAME_ROW

// The command of the table that the line is, read as the command loop reads
// it (its first four characters upper-cased); null for none.
const char *command_of(const char *line) {
  char head[8] = {};
  for (int i = 0; i < 7 && line[i]; i++)
    head[i] =
        i < 4 ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[i]))) : line[i];
  int row = command_index(head);
  return row >= 0 ? command_names[row] : nullptr;
}

// True when the line resumes the program (GO, QUIT).
bool resumes(const char *line) {
  const char *c = command_of(line);
  return c && (std::strcmp(c, "GO") == 0 || std::strcmp(c, "QUIT") == 0);
}

// The marks (socket_place.h) sent before the commands and after them: the
// monitor answers each when it has read every line before it.
char start_mark[64], end_mark[64];

void make_marks() {
  std::snprintf(start_mark, sizeof start_mark, "%s%ld start", mark_prefix,
                static_cast<long>(getpid()));
  std::snprintf(end_mark, sizeof end_mark, "%s%ld end", mark_prefix, static_cast<long>(getpid()));
}

// Appends text and a newline to out (n bytes so far); false when it does
// not fit.
bool put_line(char *out, std::size_t size, std::size_t &n, const char *text, std::size_t len) {
  if (n + len + 2 > size) return false;
  std::memcpy(out + n, text, len);
  n += len;
  out[n++] = '\n';
  out[n] = '\0';
  return true;
}

// The lines sent to each program: the start mark, the commands, one a line,
// the end mark, then GO unless the last command resumes it (that one comes
// after the end mark).  At a FAULT prompt (at_fault) a GO would end the
// crashed process: none is sent, the commands' own last GO neither, and the
// hang-up leaves the crash to the next operator.  False when a line after
// one that resumes would wait for a later stop, or a line is too long.
bool command_lines(const char *commands, bool at_fault, char *out, std::size_t size) {
  std::size_t n = 0;
  out[0] = '\0';
  if (!put_line(out, size, n, start_mark, std::strlen(start_mark))) return false;
  char last[256] = "";  // the last command, held back while it may be one that resumes
  bool any = false;
  for (const char *p = commands;;) {
    std::size_t len = std::strcspn(p, ";\n");
    if (len >= sizeof last) return false;
    if (any && resumes(last)) return false;
    if (any && !put_line(out, size, n, last, std::strlen(last))) return false;
    std::memcpy(last, p, len);
    last[len] = '\0';
    any = true;
    if (!p[len]) break;
    p += len + 1;
  }
  bool last_resumes = resumes(last);
  if (!last_resumes && !put_line(out, size, n, last, std::strlen(last))) return false;
  if (!put_line(out, size, n, end_mark, std::strlen(end_mark))) return false;
  const char *resume = last_resumes ? last : "GO";
  bool go = std::strcmp(command_of(resume), "GO") == 0;
  if (at_fault && go) return true;
  return put_line(out, size, n, resume, std::strlen(resume));
}

enum : int {
  at_start,   // connected, waiting for the break-in's prompt
  sending,    // at the prompt: the lines go out
  finishing,  // all sent: the answers come until the monitor hangs up
  finished,
};

constexpr std::size_t out_line_max = 4096;  // a longer line is printed in pieces

struct target {
  char name[path_max + 16];  // what lines and failures are prefixed with: the pid, once known
  int fd;
  int phase;
  bool ok;
  bool after_stop;  // the last whole line was "STOPPED AT ..."
  bool at_fault;    // a crash's report has come since: the prompt is its FAULT prompt
  bool busy;        // the monitor said "Console busy"
  bool nonstop;     // a non-stop session: it begins with "RUNNING"
  bool unknown;     // its monitor answered the request as one it does not know
  bool any_line;    // a line with text has come
  bool any_output;
  bool started;     // the start mark is answered: the commands are being run
  bool done;        // the end mark is answered: every command has run
  const char *lines;  // what is sent at the prompt (for a checkpoint's or a FAULT prompt)
  std::size_t lines_len;
  std::size_t sent;  // of the lines
  long deadline;     // for the prompt
  std::size_t len;
  char line[out_line_max];  // the output line being received
};

const char prompt_text[] = "DBG>> ";

bool is_line(const char *text, std::size_t len, const char *line) {
  return len == std::strlen(line) && std::memcmp(text, line, len) == 0;
}

// Prints one line of a program's output, prefixed: blank lines (every
// message begins with a newline), the bare prompt and the answers to the
// marks carry nothing.
void print_line(const target &t, const char *text, std::size_t len) {
  if (t.unknown) return;
  if (len == 0 || is_line(text, len, prompt_text) || is_line(text, len, start_mark) ||
      is_line(text, len, end_mark))
    return;
  char buf[out_line_max + sizeof t.name + 4];
  int head = std::snprintf(buf, sizeof buf, "%s: ", t.name);
  std::memcpy(buf + head, text, len);
  printable(buf + head, len);
  buf[static_cast<std::size_t>(head) + len] = '\n';
  write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(head) + len + 1);
}

void take_output(target &t, const char *buf, std::size_t n) {
  t.any_output = true;
  for (std::size_t i = 0; i < n; i++) {
    if (buf[i] != '\n') {
      if (t.len == sizeof t.line) {
        print_line(t, t.line, t.len);
        t.len = 0;
      }
      t.line[t.len++] = buf[i];
      continue;
    }
    if (t.phase == at_start && t.nonstop && !t.any_line && t.len > 0 &&
        !is_line(t.line, t.len, "RUNNING") && !is_line(t.line, t.len, "Console busy"))
      t.unknown = true;  // a monitor without non-stop sessions: "unknown request"
    if (t.len > 0) t.any_line = true;
    print_line(t, t.line, t.len);
    // A non-stop session begins with "RUNNING" and its prompt.
    t.after_stop = t.nonstop ? is_line(t.line, t.len, "RUNNING")
                             : t.len > 11 && std::memcmp(t.line, "STOPPED AT ", 11) == 0;
    if (t.phase == at_start) {
      // A crash's report begins "FAULT: SIGNAL at ADDRESS in thread N"; a
      // checkpoint's stop after it is another stop.
      if (t.len > 7 && std::memcmp(t.line, "FAULT: ", 7) == 0 &&
          memmem(t.line, t.len, " in thread ", 11))
        t.at_fault = true;
      else if (t.after_stop)
        t.at_fault = false;
      if (is_line(t.line, t.len, "Console busy")) t.busy = true;
    }
    if (is_line(t.line, t.len, start_mark)) t.started = true;
    if (is_line(t.line, t.len, end_mark)) t.done = true;
    t.len = 0;
  }
  // The break-in's stop (or a crash's report), then its prompt, waiting for
  // the lines.
  if (t.phase == at_start && (t.after_stop || t.at_fault) && is_line(t.line, t.len, prompt_text))
    t.phase = sending;
}

void fail(target &t, const char *why) {
  std::fprintf(stderr, "%s: %s\n", t.name, why);
  std::fflush(stderr);
  t.ok = false;
}

void finish(target &t) {
  // A message ends with no newline: the last line may be the end mark's answer.
  if (is_line(t.line, t.len, start_mark)) t.started = true;
  if (is_line(t.line, t.len, end_mark)) t.done = true;
  if (t.len) print_line(t, t.line, t.len);
  t.len = 0;
  if (t.done) {
    t.ok = true;  // whatever ended the connection afterwards
  } else if (t.phase == at_start) {
    pid_t pid;
    uid_t uid;
    if (t.busy)
      fail(t, "console busy: another operator is connected");
    else if (t.unknown)
      fail(t, "this program's monitor has no non-stop sessions");
    else if (!t.any_output && peer_of(t.fd, &pid, &uid) && uid != geteuid())
      fail(t, "refused: the program runs as another user");
    else
      fail(t, "the connection ended before any checkpoint");
  } else {
    // Gone before the last command was answered: a target that dies counts
    // as done only when it ran them all.
    fail(t, t.started ? "ended while they ran" : "ended before the commands ran");
  }
  close(t.fd);
  t.fd = -1;
  t.phase = finished;
}

// Connects to one target; false, reported, when it cannot be reached.
bool open_target(target &t, const char *given, long wait_ms, bool nonstop) {
  std::snprintf(t.name, sizeof t.name, "%s", given);
  t.fd = -1;
  t.phase = finished;
  t.ok = false;
  char path[path_max], why[200];
  if (!target_path(given, path, why, sizeof why)) {
    fail(t, why);
    return false;
  }
  t.nonstop = nonstop;
  // A non-stop session is asked for by its request, and its answer read with
  // the others' (the "RUNNING" that begins it, or "unknown request").
  t.fd = nonstop ? send_request(path, request_nonstop_quiet) : connect_operator(path);
  if (t.fd < 0) {
    fail(t, errno == ECONNREFUSED ? "nothing listens there (the program has ended)"
            : errno == ENOENT     ? "no such socket"
                                  : std::strerror(errno));
    return false;
  }
  if (!listener_checked(t.fd, path, why, sizeof why)) {
    fail(t, why);
    close(t.fd);
    t.fd = -1;
    return false;
  }
  pid_t pid;
  uid_t uid;
  if (peer_of(t.fd, &pid, &uid))
    std::snprintf(t.name, sizeof t.name, "%ld", static_cast<long>(pid));
  fcntl(t.fd, F_SETFL, fcntl(t.fd, F_GETFL) | O_NONBLOCK);
  t.phase = at_start;
  t.deadline = now_ms() + wait_ms;
  return true;
}

// The lines for a checkpoint's prompt and for a FAULT prompt.
struct line_sets {
  const char *at_stop, *at_fault;
};

// One turn for a target whose descriptor is ready (or whose time is up).
void serve(target &t, short revents, const line_sets &sets, double wait_s) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    ssize_t n = recv(t.fd, buf, sizeof buf, 0);
    if (n > 0) {
      take_output(t, buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      finish(t);
      return;
    }
  }
  if (t.phase == sending) {
    if (!t.lines) {
      t.lines = t.at_fault ? sets.at_fault : sets.at_stop;
      t.lines_len = std::strlen(t.lines);
    }
    while (t.sent < t.lines_len) {
      ssize_t k = send(t.fd, t.lines + t.sent, t.lines_len - t.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k <= 0) break;
      t.sent += static_cast<std::size_t>(k);
    }
    if (t.sent == t.lines_len) {
      // The end of input: GO at the prompt it finds (at a FAULT prompt the
      // crash waits for the next operator), and the monitor hangs up.
      shutdown(t.fd, SHUT_WR);
      t.phase = finishing;
    }
  }
  if (t.phase == at_start && now_ms() >= t.deadline) {
    // Hanging up before any line is sent: the monitor withdraws the
    // break-in, and the program runs on as if nobody had come.
    char why[64];
    std::snprintf(why, sizeof why, "no checkpoint within %g s", wait_s);
    fail(t, why);
    close(t.fd);
    t.fd = -1;
    t.phase = finished;
  }
}

}  // namespace

int run_everywhere(const char *commands, char *const *given, int n, bool all, bool all_users,
                   double wait_s, bool nonstop) {
  static char lines[65536], fault_lines[65536];
  make_marks();
  if (!command_lines(commands, false, lines, sizeof lines) ||
      !command_lines(commands, true, fault_lines, sizeof fault_lines)) {
    std::fprintf(stderr,
                 "monitor-console: -c: a command after GO or QUIT would wait for a later stop, "
                 "and every line must be shorter than 256 characters\n");
    return 2;
  }
  const line_sets sets = {lines, fault_lines};
  long wait_ms = static_cast<long>(wait_s * 1000 + 0.5);

  static char *found_names[targets_max];
  if (all || all_users) {
    static found list[targets_max];
    int dirs[folders_max], ndirs;
    n = find_all(all_users, list, targets_max, dirs, &ndirs);
    close_folders(dirs, ndirs);
    if (n < 0) return 1;
    if (n == 0) {
      char folder[path_max];
      socket_folder(folder, sizeof folder, false);
      if (all_users)
        std::fprintf(stderr, "monitor-console: no monitored process in any user's folder\n");
      else
        std::fprintf(stderr, "monitor-console: no monitored process of yours in %s\n", folder);
      return 1;
    }
    // Each by its socket's path: a process of another user is not in the
    // folder that its id alone would be looked for in first.
    for (int i = 0; i < n; i++) found_names[i] = list[i].path;
    given = found_names;
  }
  if (n <= 0 || n > targets_max) {
    std::fprintf(stderr, "monitor-console: at most %d targets at once\n", targets_max);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  target *t = static_cast<target *>(std::calloc(static_cast<std::size_t>(n), sizeof(target)));
  if (!t) return 1;
  int active = 0;
  for (int i = 0; i < n; i++)
    if (open_target(t[i], given[i], wait_ms, nonstop)) active++;

  static pollfd p[targets_max];
  static int map[targets_max];
  while (active > 0) {
    int k = 0;
    long now = now_ms(), timeout = -1;
    for (int i = 0; i < n; i++) {
      if (t[i].phase == finished) continue;
      short events = POLLIN;
      if (t[i].phase == sending) events |= POLLOUT;
      if (t[i].phase == at_start) {
        long left = t[i].deadline - now;
        if (left < 0) left = 0;
        if (timeout < 0 || left < timeout) timeout = left;
      }
      p[k] = {t[i].fd, events, 0};
      map[k++] = i;
    }
    if (poll(p, static_cast<nfds_t>(k), static_cast<int>(timeout)) < 0 && errno != EINTR) break;
    for (int j = 0; j < k; j++) {
      target &one = t[map[j]];
      serve(one, p[j].revents, sets, wait_s);
      if (one.phase == finished) active--;
    }
  }
  bool all_ok = true;
  for (int i = 0; i < n; i++) all_ok = all_ok && t[i].ok;
  std::free(t);
  return all_ok ? 0 : 1;
}

}  // namespace monitor
