// SPDX-License-Identifier: MIT
// console_socket.cpp -- the console on a Unix-domain socket
// (DBG_CONSOLE=unix:PATH): the listening thread, the one operator it takes at
// a time, whose connection is the break-in, and the output sent to it.
#include "console_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "monitor.h"
#include "fileio.h"
#include "settings.h"
#include "socket_place.h"
#include "threads.h"

namespace monitor {

// A thread of the monitor's own listens at the path.  Of the peers that
// connect, only those of the host's own user are taken, one at a time; the
// one taken is the operator, and its connection is the break-in.  Output goes
// to the operator through a stream whose writes never wait long: a peer that
// does not read is dropped.  With no operator, output is dropped and every
// prompt is GO.  A connection from a request address (socket_place.h) is
// answered by the listener alone: it is not an operator.

constexpr int write_wait_ms = 5000;  // the longest a write waits for the peer to read

static pthread_mutex_t peer_lock = PTHREAD_MUTEX_INITIALIZER;   // the fields below
static pthread_cond_t peer_changed = PTHREAD_COND_INITIALIZER;  // a read ended, or it was closed
static int listen_fd = -1;
static bool listener_started;           // the listening thread runs
static int peer_fd = -1;                // the operator's connection; -1: none
static bool peer_gone;                  // it failed or hung up, and is to be closed
static bool peer_reading;               // the prompt thread is reading it (closed after)
static std::atomic<bool> peer_present;  // peer_fd >= 0 && !peer_gone, read without the lock
static unsigned peer_serial;            // counts the operators taken
static unsigned served_serial;          // the operator that output goes to and prompts read from
static pid_t peer_pid;                  // the operator's process
static std::atomic<bool> crash_waiting; // a crashed thread waits for an operator
static unsigned char peer_buf[4096];    // input read ahead, for the prompt thread
static std::size_t peer_pos, peer_len;

static FILE *sock_stream;  // the console stream, writing to the operator
static char sock_path[sizeof(sockaddr_un::sun_path)];
static pid_t
    sock_owner;  // the process that made the socket file (a forked child does not remove it)
static ino_t sock_ino;
static bool sock_known;      // at the known place (DBG_CONSOLE=unix), not at unix:PATH
static uid_t listen_uid;     // the user the process ran as when it began to listen
static char program[64];     // the file name of the program (/proc/self/exe), for status

// Closes the operator's connection now, or marks it to be closed by the
// reader that still uses it.  With peer_lock held.
static void drop_peer() {
  if (peer_fd < 0) return;
  peer_present.store(false);
  if (peer_reading) {
    if (!peer_gone) shutdown(peer_fd, SHUT_RDWR);  // the read ends at once
    peer_gone = true;
    return;
  }
  close(peer_fd);
  peer_fd = -1;
  peer_gone = false;
  pthread_cond_broadcast(&peer_changed);
}

// A prompt belongs to the operator it was opened for: an operator taken
// while a prompt is open is served from the first output after it closes
// (the break-in's stop), and the open prompt, whose operator has gone, ends
// as GO.  With peer_lock held.
static bool serving() {
  if (peer_serial != served_serial && !halt_published()) served_serial = peer_serial;
  return peer_fd >= 0 && !peer_gone && peer_serial == served_serial;
}

static ssize_t peer_write(void *, const char *buf, std::size_t n) {
  if (!peer_present.load()) return static_cast<ssize_t>(n);
  pthread_mutex_lock(&peer_lock);
  std::size_t done = 0;
  while (serving() && done < n) {
    ssize_t k = send(peer_fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    pollfd p = {peer_fd, POLLOUT, 0};
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&p, 1, write_wait_ms) > 0 &&
        (p.revents & POLLOUT))
      continue;
    drop_peer();  // gone, or not reading
  }
  pthread_mutex_unlock(&peer_lock);
  return static_cast<ssize_t>(n);  // what the peer did not take is dropped
}

// A byte from the operator; a hang-up when the operator of this prompt has
// gone, also when another has come meanwhile.
static int socket_read_byte() {
  pthread_mutex_lock(&peer_lock);
  if (!serving()) {
    pthread_mutex_unlock(&peer_lock);
    return input_hangup;
  }
  if (peer_pos == peer_len) {
    int fd = peer_fd;
    peer_reading = true;
    pthread_mutex_unlock(&peer_lock);
    ssize_t k;
    do k = read(fd, peer_buf, sizeof peer_buf);
    while (k < 0 && errno == EINTR);
    pthread_mutex_lock(&peer_lock);
    peer_reading = false;
    pthread_cond_broadcast(&peer_changed);  // a new operator may be waiting for this read
    if (k <= 0 || peer_gone) {
      peer_gone = false;  // closed now, by drop_peer
      drop_peer();
      pthread_mutex_unlock(&peer_lock);
      return input_hangup;
    }
    peer_pos = 0;
    peer_len = static_cast<std::size_t>(k);
  }
  int c = peer_buf[peer_pos++];
  pthread_mutex_unlock(&peer_lock);
  return c;
}

// True when the operator's connection has been hung up; with peer_lock held.
static bool peer_hung_up() {
  if (peer_fd < 0 || peer_gone) return true;
  pollfd p = {peer_fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// How long a new operator waits for an open prompt to run the lines that
// the operator before, who has hung up, sent: then those are dropped.
constexpr int left_lines_ms = 2000;

// Makes room for a new operator: closes the operator before when it has
// hung up, once the open prompt has read what it sent (a prompt that ends
// leaves the rest).  With peer_lock held; true when the place is free.
static bool free_place() {
  timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_nsec += (left_lines_ms % 1000) * 1000000L;
  limit.tv_sec += left_lines_ms / 1000 + limit.tv_nsec / 1000000000L;
  limit.tv_nsec %= 1000000000L;
  while (peer_fd >= 0 && peer_hung_up()) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    bool late =
        now.tv_sec > limit.tv_sec || (now.tv_sec == limit.tv_sec && now.tv_nsec >= limit.tv_nsec);
    bool lines_left = peer_pos < peer_len && halt_published();
    if (!peer_reading && (!lines_left || late)) {
      drop_peer();
      break;
    }
    if (late && peer_reading) drop_peer();  // its read ends now
    // Woken by the end of each read; a prompt that closes is seen within a slice.
    timespec slice = now;
    slice.tv_nsec += 10 * 1000000L;
    if (slice.tv_nsec >= 1000000000L) {
      slice.tv_sec++;
      slice.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&peer_changed, &peer_lock, &slice);
  }
  return peer_fd < 0;
}

// Takes a new connection of the host's own user as the operator, when no
// other operator is there.  Output to the new operator begins between two
// writes of the console stream: a record in progress is not cut.
static void take_peer(int fd, pid_t pid) {
  pthread_mutex_lock(&peer_lock);
  bool free = free_place();
  pthread_mutex_unlock(&peer_lock);
  if (!free) {
    static const char busy[] = "\nConsole busy\n";
    send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
    return;
  }
  // The stream's lock comes first, as in peer_write; only this thread takes
  // an operator, so the place stays free meanwhile.
  flockfile(sock_stream);
  pthread_mutex_lock(&peer_lock);
  peer_fd = fd;
  peer_pid = pid;
  peer_serial++;
  peer_gone = false;
  peer_pos = peer_len = 0;
  peer_present.store(true);
  serving();  // from now on, unless a prompt is open
  pthread_cond_broadcast(&peer_changed);
  pthread_mutex_unlock(&peer_lock);
  funlockfile(sock_stream);
  publish_break(true);  // the next checkpoint stops, also after a prompt open now
}

// An operator who has hung up while the program runs frees the place at
// once, and a break-in of theirs that no checkpoint has taken yet is
// withdrawn, as if they had never come.  False when that must wait: a prompt
// is open (it reads the end itself), or lines of theirs are still unread
// (the next prompt runs them, then reads the end).
static bool end_left_operator(unsigned serial) {
  pthread_mutex_lock(&peer_lock);
  bool done = true;
  if (serial == peer_serial && peer_fd >= 0 && !peer_gone && peer_hung_up()) {
    int unread = 0;
    if (ioctl(peer_fd, FIONREAD, &unread) != 0) unread = 0;
    if (peer_reading || halt_published() || unread > 0 || peer_pos < peer_len) {
      done = false;
    } else {
      drop_peer();
      clear_break();
    }
  }
  pthread_mutex_unlock(&peer_lock);
  return done;
}

// ===== Requests =====

// Reads the request line, within a second; false when none came whole.
static bool read_request(int fd, char (&line)[request_max]) {
  std::size_t n = 0;
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (n + 1 < sizeof line) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = 1000 - (now.tv_sec - start.tv_sec) * 1000 - (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return false;
    ssize_t k = recv(fd, line + n, sizeof line - 1 - n, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    n += static_cast<std::size_t>(k);
    line[n] = '\0';
    if (char *end = std::strchr(line, '\n')) {
      *end = '\0';
      return true;
    }
  }
  return false;
}

// "PID PROGRAM STATE": a state read without the monitor's locks, so that a
// status never waits for the program or changes what it does.
static void status_answer(char *buf, std::size_t size) {
  char label[64];
  bool stopped = prompt_label(label, sizeof label);
  for (char *c = label; *c; c++)  // one line, whatever the label holds
    if (static_cast<unsigned char>(*c) < ' ' || *c == 127) *c = '?';
  // Not under peer_lock, which a write to a slow operator holds for seconds;
  // an operator who has hung up is let go by this thread at once.
  bool connected = peer_present.load();
  // A crash that waits for an operator is held there, for the prompt of its
  // fault (fault.cpp) that opens when one comes.
  if (!stopped && !connected && crash_waiting.load()) {
    stopped = true;
    std::snprintf(label, sizeof label, "FAULT");
  }
  std::snprintf(buf, size, "%ld %s %s%s\n", static_cast<long>(getpid()), program,
                stopped ? state_stopped : connected ? state_connected : state_running,
                stopped ? label : "");
}

// The break-in, for the operator's own client (their Ctrl-C while the
// program runs).
static const char *break_answer(pid_t asker) {
  pthread_mutex_lock(&peer_lock);
  bool theirs = peer_fd >= 0 && !peer_gone && peer_pid == asker;
  pthread_mutex_unlock(&peer_lock);
  if (!theirs) return break_refused_answer;
  switch (publish_break(false)) {
    case break_set: return break_set_answer;
    case break_pending: return break_pending_answer;
    default: return break_at_prompt_answer;
  }
}

static void answer_request(int fd, pid_t asker) {
  char line[request_max], answer[160];
  if (!read_request(fd, line)) return;
  if (std::strcmp(line, request_status) == 0)
    status_answer(answer, sizeof answer);
  else if (std::strcmp(line, request_break) == 0)
    std::snprintf(answer, sizeof answer, "%s\n", break_answer(asker));
  else
    std::snprintf(answer, sizeof answer, "unknown request\n");
  send(fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ===== The listener =====

// A small file of /proc, whole, into buf; false when it cannot be read.
static bool read_small_file(const char *path, char *buf, std::size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = 0;
  ssize_t k;
  while (n + 1 < size && ((k = read(fd, buf + n, size - 1 - n)) > 0 || (k < 0 && errno == EINTR)))
    if (k > 0) n += static_cast<std::size_t>(k);
  close(fd);
  buf[n] = '\0';
  return n > 0;
}

// Root may take the console of a program of another user where the system
// would let it read that program's memory anyway: it holds CAP_SYS_PTRACE
// (its effective set, as /proc says now), and Yama does not forbid every
// attach (ptrace_scope 3).
static bool root_may_trace(pid_t pid) {
  static char buf[8192];  // the listening thread's alone
  if (read_small_file("/proc/sys/kernel/yama/ptrace_scope", buf, sizeof buf) && buf[0] == '3')
    return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  if (!read_small_file(path, buf, sizeof buf)) return false;
  const char *eff = std::strstr(buf, "\nCapEff:");
  if (!eff) return false;
  char *end;
  unsigned long long caps = std::strtoull(eff + 8, &end, 16);  // after "\nCapEff:"
  if (end == eff + 8) return false;
  constexpr int cap_sys_ptrace = 19;  // <linux/capability.h>
  return (caps >> cap_sys_ptrace) & 1;
}

// The peers taken: the user the program listens as, and root with the
// right to trace it.
static bool peer_accepted(const ucred &cred) {
  if (cred.uid == listen_uid) return true;
  return cred.uid == 0 && root_may_trace(cred.pid);
}

// A new connection: an operator, or a request.  Of other users' peers
// nothing is taken or answered.
static void take_connection(int fd, const sockaddr_un &addr, socklen_t addr_len) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      !peer_accepted(cred)) {
    close(fd);
    return;
  }
  if (is_request_address(addr, addr_len)) {
    answer_request(fd, cred.pid);
    close(fd);
    return;
  }
  take_peer(fd, cred.pid);
}

// Posted by the listening thread once it runs (start_listener waits for it).
static sem_t listener_running;

// Takes connections, and watches the operator's for a hang-up while the
// program runs (the prompt's own reads see it at a prompt).
static void *listen_loop(void *) {
  monitor_thread_start();
  sem_post(&listener_running);
  unsigned waiting = 0;  // an operator who has left but could not be let go yet
  int again_ms = 1;      // when they are looked at again
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {-1, POLLRDHUP, 0}};
    unsigned serial = 0;
    pthread_mutex_lock(&peer_lock);
    if (peer_fd >= 0 && !peer_gone) serial = peer_serial;
    if (serial && serial != waiting) p[1].fd = peer_fd;
    pthread_mutex_unlock(&peer_lock);
    // One who has left is looked at again shortly, soon at first (a prompt
    // reading their last GO closes in a moment), then less often.
    bool again = serial && serial == waiting;
    int ready = poll(p, 2, again ? again_ms : -1);
    if (ready < 0) continue;
    if (again || (serial && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      waiting = end_left_operator(serial) ? 0 : serial;
      again_ms = !waiting ? 1 : again_ms < 32 ? again_ms * 2 : 50;
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_un addr = {};
    socklen_t addr_len = sizeof addr;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&addr), &addr_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        poll(nullptr, 0, 100);  // out of descriptors: try again shortly
      continue;
    }
    fd = fd_above_std(fd);
    if (fd >= 0) take_connection(fd, addr, addr_len);
  }
  return nullptr;
}

void remove_socket_file() {
  struct stat st;
  if (getpid() == sock_owner && lstat(sock_path, &st) == 0 && st.st_ino == sock_ino)
    unlink(sock_path);
}

// True when something listens at path: a connection is taken there.
static bool socket_alive(const sockaddr_un &addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool alive = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ||
               errno != ECONNREFUSED;
  close(fd);
  return alive;
}

// Makes the listening socket at path with mode 0600 before anyone can reach
// it: bound in a private folder (mode 0700) beside path, then renamed into
// place, which also replaces a stale socket file.  -1 on failure.
static int make_socket(const char *path) {
  const char *slash = std::strrchr(path, '/');
  std::size_t dir_len = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
  char dir[sizeof sock_path], tmp[sizeof sock_path + 4];
  if (dir_len + 12 >= sizeof dir) return -1;  // dir/.dbgXXXXXX/s must fit an address
  std::memcpy(dir, path, dir_len);
  std::strcpy(dir + dir_len, ".dbgXXXXXX");
  if (!mkdtemp(dir)) return -1;
  std::snprintf(tmp, sizeof tmp, "%s/s", dir);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp, std::strlen(tmp) + 1);
  int fd = fd_above_std(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            chmod(tmp, 0600) == 0 && listen(fd, 8) == 0 && rename(tmp, path) == 0;
  if (!ok) {
    if (fd >= 0) close(fd);
    unlink(tmp);
    fd = -1;
  }
  rmdir(dir);
  return fd;
}

// The socket at its known place: PID.sock in the user's folder of sockets
// (socket_place.h), which is made when it is not there.  False, with the
// path for the message, when there is no such folder.
static bool known_place(char (&path)[sizeof sock_path]) {
  char folder[sizeof sock_path];
  int error = socket_folder(folder, sizeof folder, true);
  if (!socket_path_of(folder, getpid(), path, sizeof path))
    std::snprintf(path, sizeof path, "%s", folder);
  return error == 0 && socket_path_of(folder, getpid(), path, sizeof path);
}

// The program's name for status: the file name of what runs (a server may
// rewrite its command line), one line of printable characters.
static void name_program() {
  char exe[256];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::snprintf(program, sizeof program, "%s", program_invocation_short_name);
  } else {
    exe[n] = '\0';
    static const char deleted[] = " (deleted)";  // replaced since it started
    std::size_t len = static_cast<std::size_t>(n);
    if (len > sizeof deleted - 1 && std::strcmp(exe + len - (sizeof deleted - 1), deleted) == 0)
      exe[len - (sizeof deleted - 1)] = '\0';
    const char *slash = std::strrchr(exe, '/');
    const char *name = slash ? slash + 1 : exe;
    std::size_t k = std::strlen(name) < sizeof program - 1 ? std::strlen(name) : sizeof program - 1;
    std::memcpy(program, name, k);
    program[k] = '\0';
  }
  for (char *c = program; *c; c++)
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 127) *c = '?';
  if (!program[0]) std::snprintf(program, sizeof program, "?");
}

static FILE *socket_open(const char *path) {
  if (listen_fd >= 0) return null_stream();  // not reached: the console is chosen once
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  struct stat st;
  char place[sizeof sock_path];
  if (!*path) {  // DBG_CONSOLE=unix
    if (!known_place(place)) {
      std::fprintf(stderr, "monitor: cannot listen at %s\n", place);
      return nullptr;
    }
    path = place;
  }
  if (std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "monitor: cannot listen at %s\n", path);
    return nullptr;
  }
  std::strcpy(addr.sun_path, path);
  if (lstat(path, &st) == 0 && (!S_ISSOCK(st.st_mode) || socket_alive(addr))) {
    std::fprintf(stderr, "monitor: console %s in use\n", path);
    return nullptr;
  }
  listen_fd = make_socket(path);
  if (listen_fd < 0) {
    std::fprintf(stderr, "monitor: cannot listen at %s\n", path);
    return nullptr;
  }
  std::strcpy(sock_path, path);
  sock_owner = getpid();
  sock_ino = lstat(path, &st) == 0 ? st.st_ino : 0;
  sock_known = path == place;
  listen_uid = geteuid();
  name_program();
  static bool exit_handler;  // once, also when a child of fork listens again
  if (!exit_handler) std::atexit(remove_socket_file);
  exit_handler = true;

  cookie_io_functions_t io = {nullptr, peer_write, nullptr, nullptr};
  sock_stream = fopencookie(nullptr, "w", io);
  if (sock_stream)
    setvbuf(sock_stream, nullptr, _IONBF, 0);  // nothing kept for an operator who connects later
  return sock_stream;
}

// Starts the listener, once the settings are published: a connection
// before that waits in the socket's queue.
void start_listener() {
  if (listen_fd < 0 || listener_started) return;
  listener_started = true;
  // The listener takes no signal meant for the host's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sem_init(&listener_running, 0, 0);
  bool ok = pthread_create(&t, &attr, listen_loop, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!ok) return;
  pthread_setname_np(t, "dbg-console");
  // The thread's start is over before the host goes on: a fork right after
  // dbg_init then finds no part of it half done, such as an allocator lock
  // that its start holds (which the child, whose listener starts a thread
  // of its own, would wait for for ever).
  while (sem_wait(&listener_running) != 0 && errno == EINTR) {
  }
}

static long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool socket_wait_operator(long *ms_left) {
  if (!listener_started || *ms_left <= 0) return false;  // no one could connect
  crash_waiting.store(true);  // listed so from the moment the message says so
  std::fprintf(stderr, "monitor: waiting %ld s for an operator at %s\n", (*ms_left + 999) / 1000,
               sock_path);
  std::fflush(stderr);
  long start = monotonic_ms(), waited = 0;
  while (!peer_present.load() && waited < *ms_left) {
    timespec nap = {0, 10 * 1000000L};
    nanosleep(&nap, nullptr);
    waited = monotonic_ms() - start;
  }
  crash_waiting.store(false);
  bool came = peer_present.load();
  *ms_left = came && waited < *ms_left ? *ms_left - waited : 0;
  return came;
}

// The child of a fork: the listening socket and the operator's connection
// are the parent's.  The child closes its copies (never shutting the
// connection down, which would end it for the parent too), and its exit
// leaves the socket file to the parent (remove_socket_file).  The lock is made
// anew: a thread of the parent may have held it.  Output to the socket's
// stream is dropped from now on.
bool socket_after_fork() {
  pthread_mutex_init(&peer_lock, nullptr);
  pthread_cond_init(&peer_changed, nullptr);
  if (listen_fd >= 0) close(listen_fd);
  listen_fd = -1;
  peer_present.store(false);
  if (peer_fd >= 0) close(peer_fd);
  peer_fd = -1;
  peer_gone = peer_reading = false;
  peer_pos = peer_len = 0;
  crash_waiting.store(false);
  listener_started = false;  // the parent's thread
  return sock_known;
}

// A stream of its own too: the parent's may have been locked by one of its
// threads at the fork.
FILE *socket_listen_in_child() {
  FILE *out = socket_open("");
  if (out) start_listener();
  return out;
}

static bool socket_at_terminal() { return false; }
static bool socket_has_operator() { return peer_present.load(); }
static bool socket_terminal_streams(FILE **, FILE **) { return false; }

const console_backend socket_backend = {"unix",
                                        socket_open,
                                        socket_read_byte,
                                        socket_at_terminal,
                                        socket_terminal_streams,
                                        socket_has_operator};

}  // namespace monitor
