// SPDX-License-Identifier: MIT
// fleet.cpp -- many programs at once: the listing of the user's monitored
// processes (--list), and commands run in many of them in parallel (-c).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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

// ===== The folder =====

struct found {
  long pid;
  ino_t ino;      // of its socket file, to remove that file and no other
  char name[32];  // "PID.sock"
};

int by_pid(const void *a, const void *b) {
  long x = static_cast<const found *>(a)->pid, y = static_cast<const found *>(b)->pid;
  return x < y ? -1 : x > y;
}

// The user's folder of sockets, open: its descriptor, or -1 with *error
// (ENOENT when there is none yet, which is no error for a listing).
int open_folder(char (&folder)[path_max], int *error) {
  *error = socket_folder(folder, sizeof folder, false);
  if (*error != 0) return -1;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *error = errno;
  return fd;
}

void folder_error(const char *folder, int error) {
  std::fprintf(stderr, "monitor-console: %s: %s\n", folder,
               error == EPERM ? "not a folder of yours alone" : std::strerror(error));
}

// A socket file left by a process that is gone is removed: only when it is
// still that file, a socket, and the user's own.
void remove_stale(int dir, const found &f) {
  struct stat st;
  if (fstatat(dir, f.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_uid == geteuid() && st.st_ino == f.ino)
    unlinkat(dir, f.name, 0);
}

// The sockets of the folder whose processes live, sorted by process id;
// those of processes that are gone are removed.  Names of other kinds, and
// files that are not the user's sockets, are left alone.
int live_sockets(int dir, found *list, int max) {
  int d = dup(dir);
  DIR *folder = d >= 0 ? fdopendir(d) : nullptr;
  if (!folder) {
    if (d >= 0) close(d);
    return 0;
  }
  int n = 0;
  while (dirent *e = readdir(folder)) {
    long pid = socket_name_pid(e->d_name);
    struct stat st;
    if (!pid || std::strlen(e->d_name) >= sizeof list[0].name || n == max) continue;
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    found f = {pid, st.st_ino, {}};
    std::strcpy(f.name, e->d_name);
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      remove_stale(dir, f);
      continue;
    }
    list[n++] = f;
  }
  closedir(folder);
  std::qsort(list, static_cast<std::size_t>(n), sizeof list[0], by_pid);
  return n;
}

// The program's name as its process was started (what the monitor answers
// too), from /proc.
void program_of(long pid, char *buf, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  std::snprintf(buf, size, "?");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char cmd[128];
  ssize_t n = read(fd, cmd, sizeof cmd - 1);
  close(fd);
  if (n <= 0) return;
  cmd[n] = '\0';
  const char *slash = std::strrchr(cmd, '/');
  std::snprintf(buf, size, "%s", slash ? slash + 1 : cmd);
}

// ===== --list =====

struct status_query {
  int fd;  // -1 once answered, refused or given up
  bool answered, refused;
  std::size_t got;
  char answer[256];
};

// Sends the status request to every socket at once; waits list_wait_ms in all.
void ask_status(const char *folder, const found *list, status_query *q, int n) {
  long end = now_ms() + list_wait_ms;
  for (int i = 0; i < n; i++) {
    q[i] = {-1, false, false, 0, {}};
    char path[path_max];
    if (!socket_path_of(folder, list[i].pid, path, sizeof path)) continue;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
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

// The user who owns process pid, by name (or number).
void user_of(long pid, char *buf, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld", pid);
  struct stat st;
  if (stat(path, &st) != 0) {
    std::snprintf(buf, size, "?");
    return;
  }
  passwd pw, *found_pw = nullptr;
  char text[1024];
  if (getpwuid_r(st.st_uid, &pw, text, sizeof text, &found_pw) == 0 && found_pw)
    std::snprintf(buf, size, "%s", pw.pw_name);
  else
    std::snprintf(buf, size, "%u", static_cast<unsigned>(st.st_uid));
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

// The JSON object of one process: its status answer ("PID PROGRAM STATE")
// taken apart, or, when it did not answer, its program from /proc.
void json_of(long pid, const char *answer, char *line, std::size_t size) {
  char program[160], user[64];
  const char *prog = program, *label = nullptr, *state = "not answering";
  std::size_t prog_len = 0, label_len = 0;
  if (answer) {
    const char *rest = std::strchr(answer, ' ');
    rest = rest ? rest + 1 : answer + std::strlen(answer);
    std::size_t n = std::strlen(rest);
    const char *stop = std::strstr(rest, " stopped at ");
    auto ends_with = [&](const char *tail) {
      std::size_t t = std::strlen(tail);
      return n > t && std::strcmp(rest + n - t, tail) == 0;
    };
    prog = rest;
    if (ends_with(" running")) {
      state = "running";
      prog_len = n - 8;
    } else if (ends_with(" operator connected")) {
      state = "operator";
      prog_len = n - 19;
    } else if (stop) {
      prog_len = static_cast<std::size_t>(stop - rest);
      label = stop + 12;
      label_len = std::strlen(label);
      state = label_len == 5 && std::strncmp(label, "FAULT", 5) == 0 ? "fault" : "stopped";
      if (state[0] == 'f') label = nullptr;
    } else {
      prog_len = n;
      state = "unknown";
    }
  } else {
    program_of(pid, program, sizeof program);
    prog_len = std::strlen(program);
  }
  user_of(pid, user, sizeof user);
  std::size_t at = static_cast<std::size_t>(std::snprintf(line, size, "{\"pid\":%ld", pid));
  at = add_json(line, size - 3, at, "program", prog, prog_len);
  at = add_json(line, size - 3, at, "user", user, std::strlen(user));
  at = add_json(line, size - 3, at, "state", state, std::strlen(state));
  if (label) at = add_json(line, size - 3, at, "label", label, label_len);
  std::snprintf(line + at, size - at, "}\n");
}

}  // namespace

int list_processes(bool json) {
  char folder[path_max];
  int error;
  int dir = open_folder(folder, &error);
  if (dir < 0) {
    if (error == ENOENT) return 0;  // no socket console has been opened yet
    folder_error(folder, error);
    return 1;
  }
  static found list[targets_max];
  static status_query q[targets_max];
  int n = live_sockets(dir, list, targets_max);
  ask_status(folder, list, q, n);
  for (int i = 0; i < n; i++) {
    if (q[i].refused) {
      remove_stale(dir, list[i]);
      continue;
    }
    char pid_text[24];
    int len = std::snprintf(pid_text, sizeof pid_text, "%ld ", list[i].pid);
    char line[1024];
    bool answered =
        q[i].answered && std::strncmp(q[i].answer, pid_text, static_cast<std::size_t>(len)) == 0;
    if (json) {
      json_of(list[i].pid, answered ? q[i].answer : nullptr, line, sizeof line);
    } else if (answered) {
      std::snprintf(line, sizeof line, "%s\n", q[i].answer);
    } else {
      char program[160];
      program_of(list[i].pid, program, sizeof program);
      std::snprintf(line, sizeof line, "%ld %s not answering\n", list[i].pid, program);
    }
    if (!write_all(STDOUT_FILENO, line, std::strlen(line))) break;
  }
  close(dir);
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
  if (len == 0 || is_line(text, len, prompt_text) || is_line(text, len, start_mark) ||
      is_line(text, len, end_mark))
    return;
  char buf[out_line_max + sizeof t.name + 4];
  int head = std::snprintf(buf, sizeof buf, "%s: ", t.name);
  std::memcpy(buf + head, text, len);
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
    print_line(t, t.line, t.len);
    t.after_stop = t.len > 11 && std::memcmp(t.line, "STOPPED AT ", 11) == 0;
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
bool open_target(target &t, const char *given, long wait_ms) {
  std::snprintf(t.name, sizeof t.name, "%s", given);
  t.fd = -1;
  t.phase = finished;
  t.ok = false;
  char path[path_max], why[200];
  if (!target_path(given, path, why, sizeof why)) {
    fail(t, why);
    return false;
  }
  t.fd = connect_operator(path);
  if (t.fd < 0) {
    fail(t, errno == ECONNREFUSED ? "nothing listens there (the program has ended)"
            : errno == ENOENT     ? "no such socket"
                                  : std::strerror(errno));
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

int run_everywhere(const char *commands, char *const *given, int n, bool all, double wait_s) {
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

  static char names[targets_max][24];
  static char *found_names[targets_max];
  if (all) {
    char folder[path_max];
    int error;
    int dir = open_folder(folder, &error);
    static found list[targets_max];
    n = dir >= 0 ? live_sockets(dir, list, targets_max) : 0;
    if (dir >= 0) close(dir);
    if (dir < 0 && error != ENOENT) {
      folder_error(folder, error);
      return 1;
    }
    if (n == 0) {
      std::fprintf(stderr, "monitor-console: no monitored process of yours in %s\n", folder);
      return 1;
    }
    for (int i = 0; i < n; i++) {
      std::snprintf(names[i], sizeof names[i], "%ld", list[i].pid);
      found_names[i] = names[i];
    }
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
    if (open_target(t[i], given[i], wait_ms)) active++;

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
