// console_socket.cpp -- the console on a Unix-domain socket
// (DBG_CONSOLE=unix:PATH): the listening thread, the one operator it takes at
// a time, whose connection is the break-in, and the output sent to it.
#include "console_socket.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "console.h"
#include "monitor.h"
#include "fileio.h"

namespace monitor {

// A thread of the monitor's own listens at the path.  Of the peers that
// connect, only those of the host's own user are taken, one at a time; the
// one taken is the operator, and its connection is the break-in.  Output goes
// to the operator through a stream whose writes never wait long: a peer that
// does not read is dropped.  With no operator, output is dropped and every
// prompt is GO.

constexpr int write_wait_ms = 5000;  // the longest a write waits for the peer to read

static pthread_mutex_t peer_lock = PTHREAD_MUTEX_INITIALIZER;  // the fields below
static pthread_cond_t peer_closed = PTHREAD_COND_INITIALIZER;  // signalled when it is closed
static int listen_fd = -1;
static int peer_fd = -1;         // the operator's connection; -1: none
static bool peer_gone;           // it failed or hung up, and is to be closed
static bool peer_reading;        // the prompt thread is reading it (closed after)
static std::atomic<bool> peer_present;  // peer_fd >= 0 && !peer_gone, read without the lock
static unsigned peer_serial;     // counts the operators taken
static unsigned served_serial;   // the operator that output goes to and prompts read from
static unsigned char peer_buf[4096];    // input read ahead, for the prompt thread
static std::size_t peer_pos, peer_len;

static char sock_path[sizeof(sockaddr_un::sun_path)];
static pid_t sock_owner;  // the process that made the socket file (a forked child does not remove it)
static ino_t sock_ino;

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
  pthread_cond_broadcast(&peer_closed);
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

// Takes a new connection: the operator's, when it is the host's own user and
// no other operator is there.
static void take_peer(int fd) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.uid != geteuid()) {
    close(fd);
    return;
  }
  pthread_mutex_lock(&peer_lock);
  // An operator who has left is closed here when the host ran meanwhile, or
  // by the prompt, whose read ends now; the new one need not be turned away.
  timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 1;
  while (peer_fd >= 0 && peer_hung_up()) {
    if (!peer_reading) {
      drop_peer();
      break;
    }
    if (pthread_cond_timedwait(&peer_closed, &peer_lock, &limit) != 0) break;
  }
  if (peer_fd >= 0) {
    pthread_mutex_unlock(&peer_lock);
    static const char busy[] = "\nConsole busy\n";
    send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
    return;
  }
  peer_fd = fd;
  peer_serial++;
  peer_gone = false;
  peer_pos = peer_len = 0;
  peer_present.store(true);
  serving();  // from now on, unless a prompt is open
  pthread_mutex_unlock(&peer_lock);
  publish_break(true);  // the next checkpoint stops, also after a prompt open now
}

static void *listen_loop(void *) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        poll(nullptr, 0, 100);  // out of descriptors: try again shortly
      continue;
    }
    fd = fd_above_std(fd);
    if (fd >= 0) take_peer(fd);
  }
  return nullptr;
}

static void remove_socket() {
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

static FILE *socket_open(const char *path) {
  if (listen_fd >= 0) return null_stream();  // not reached: the console is chosen once
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  struct stat st;
  if (!*path || std::strlen(path) >= sizeof addr.sun_path) {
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
  std::atexit(remove_socket);

  cookie_io_functions_t io = {nullptr, peer_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (f) setvbuf(f, nullptr, _IONBF, 0);  // nothing kept for an operator who connects later
  return f;
}

// Starts the listener, once the settings are published: a connection
// before that waits in the socket's queue.
void start_listener() {
  static bool started;
  if (listen_fd < 0 || started) return;
  started = true;
  // The listener takes no signal meant for the host's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool ok = pthread_create(&t, &attr, listen_loop, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ok) pthread_setname_np(t, "dbg-console");
}

// The child of a fork: the listening socket and the operator's connection
// are the parent's.  The child closes its copies (never shutting the
// connection down, which would end it for the parent too), and its exit
// leaves the socket file to the parent (remove_socket).  The lock is made
// anew: a thread of the parent may have held it.  Output to the socket's
// stream is dropped from now on.
void socket_after_fork() {
  pthread_mutex_init(&peer_lock, nullptr);
  pthread_cond_init(&peer_closed, nullptr);
  if (listen_fd >= 0) close(listen_fd);
  listen_fd = -1;
  peer_present.store(false);
  if (peer_fd >= 0) close(peer_fd);
  peer_fd = -1;
  peer_gone = peer_reading = false;
  peer_pos = peer_len = 0;
}

static bool socket_at_terminal() { return false; }
static bool socket_terminal_streams(FILE **, FILE **) { return false; }

const console_backend socket_backend = {"unix", socket_open, socket_read_byte,
                                               socket_at_terminal, socket_terminal_streams};

}  // namespace monitor
