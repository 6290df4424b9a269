// fileio.cpp -- how the monitor opens and writes its own files: opens that
// never wait, and the file operations that tests can make fail.
#include "monitor.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

// ===== Opening files =====

FILE *open_stream(const char *name, const char *mode) {
  int flags = mode[0] == 'r' ? O_RDONLY
              : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC
                               : O_WRONLY | O_CREAT | O_APPEND;
  int fd = open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // Once open, the stream reads and writes as fopen's would: blocking.
  int fl = fcntl(fd, F_GETFL);
  FILE *f = fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0 ? nullptr : fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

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

int io_close(int fd) {
  bool fail = io_fault();
  int r = close(fd);  // the descriptor is closed whatever is reported
  return fail ? -1 : r;
}
