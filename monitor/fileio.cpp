// fileio.cpp -- how the monitor opens and writes its own files: opens that
// never wait, and the file operations that tests can make fail.
#include "monitor.h"

#include <cerrno>

#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monitor {

// ===== Descriptors =====

// Every descriptor the monitor opens lies at 3 or above and closes on exec,
// so that a host started with a standard stream closed never finds the
// monitor's files behind descriptor 0, 1 or 2.
int fd_above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

int open_fd(const char *name, int flags, mode_t mode) {
  return fd_above_std(open(name, flags | O_CLOEXEC | O_NOCTTY, mode));
}

// True for a pipe or a socket: a file with a peer that may never come.
static bool has_peer(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// ===== Opening files =====

FILE *open_stream(const char *name, const char *mode) {
  int flags = mode[0] == 'r' ? O_RDONLY
              : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                               : O_WRONLY | O_CREAT | O_APPEND;
  int fd = open_fd(name, flags | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  // Once open, the stream reads and writes as fopen's would: blocking.  A
  // pipe written to stays non-blocking: its reader may never read again,
  // and a write that cannot go on fails instead of waiting.
  int fl = fcntl(fd, F_GETFL);
  bool keep = mode[0] != 'r' && has_peer(fd);
  FILE *f = fl < 0 || (!keep && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) ? nullptr
                                                                           : fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

// ===== Reading a file that may be a pipe =====
// A FIFO whose writer is connected but silent would hold LOAD for ever.  Its
// reads wait at most input_wait_ms for data each; a read that times out is
// a read error (ETIMEDOUT).

constexpr int input_wait_ms = 1000;

// Waits for data on a non-blocking descriptor; false on a timeout.
static bool wait_input(int fd) {
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, input_wait_ms);
    if (r > 0) return true;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

static ssize_t pipe_cookie_read(void *cookie, char *buf, std::size_t size) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
  for (;;) {
    ssize_t n = read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_input(fd)) return -1;
  }
}

static int pipe_cookie_close(void *cookie) {
  return close(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
}

FILE *open_input(const char *name) {
  int fd = open_fd(name, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int saved = errno;
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : saved;
    return nullptr;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    int fl = fcntl(fd, F_GETFL);
    FILE *f = fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0 ? nullptr : fdopen(fd, "r");
    if (!f) close(fd);
    return f;
  }
  // A pipe: with no writer it reads as empty at once.  With a writer, the
  // first data must come within the wait, or the file counts as one that
  // cannot be opened.
  char first;
  ssize_t n;
  do n = read(fd, &first, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN && wait_input(fd)) {
    do n = read(fd, &first, 1);
    while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    close(fd);
    return nullptr;
  }
  cookie_io_functions_t io = {pipe_cookie_read, nullptr, nullptr, pipe_cookie_close};
  FILE *f = fopencookie(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), "r", io);
  if (!f) {
    close(fd);
    return nullptr;
  }
  if (n == 1) ungetc(static_cast<unsigned char>(first), f);
  return f;
}

// ===== SIGPIPE =====

void quiet_pipe_begin(pipe_guard *g) {
  int saved = errno;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  g->active = pthread_sigmask(SIG_BLOCK, &pipe, &g->old) == 0;
  sigset_t pending;
  g->was_pending = g->active && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  errno = saved;
}

void quiet_pipe_end(pipe_guard *g) {
  if (!g->active) return;
  int saved = errno;
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (!g->was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &g->old, nullptr);
  g->active = false;
  errno = saved;
}

bool quiet_pipe_needed(int fd) { return has_peer(fd); }

// ===== File operations with fault injection =====

static long io_ops;           // operations counted since io_fail_at
static long io_fail_n;        // the operation that fails; 0: none
static bool io_fail_persist;  // every operation after it fails too

static bool io_fault() {
  io_ops++;
  if (io_fail_n == 0) return false;
  if (io_ops == io_fail_n || (io_fail_persist && io_ops > io_fail_n)) {
    errno = EIO;
    return true;
  }
  return false;
}

void io_fail_at(long n, bool persistent) {
  io_ops = 0;
  io_fail_n = n;
  io_fail_persist = persistent;
}

long io_op_count() { return io_ops; }

int io_vfprintf(FILE *f, const char *format, va_list args) {
  if (io_fault()) return -1;
  return dbg_vfprintf(f, format, args);
}

int io_fprintf(FILE *f, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = io_vfprintf(f, format, args);
  va_end(args);
  return n;
}

int io_fflush(FILE *f) { return io_fault() ? EOF : std::fflush(f); }

int io_fclose(FILE *f) {
  bool fail = io_fault();
  int r = std::fclose(f);  // the stream is closed whatever is reported
  return fail ? EOF : r;
}

int io_rename(const char *from, const char *to) { return io_fault() ? -1 : std::rename(from, to); }

bool io_write(int fd, const void *buf, std::size_t n) {
  if (io_fault()) return false;
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

int io_append(int fd, const void *buf, std::size_t n) {
  if (io_fault()) return 0;
  const char *p = static_cast<const char *>(buf);
  bool any = false;
  while (n > 0) {
    // With O_APPEND, Linux appends a positioned write at the end whatever
    // the offset; a pipe, a socket or a terminal refuses it (ESPIPE) before
    // writing anything, so that no SIGPIPE can come of it.
    ssize_t put = pwrite(fd, p, n, 0);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == ESPIPE && !any) return -1;
    if (put <= 0) return 0;
    any = true;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return 1;
}

int io_close(int fd) {
  bool fail = io_fault();
  int r = close(fd);  // the descriptor is closed whatever is reported
  return fail ? -1 : r;
}

}  // namespace monitor
