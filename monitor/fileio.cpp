// SPDX-License-Identifier: MIT
// fileio.cpp -- how the monitor opens and writes its own files: opens that
// never wait, and the file operations that tests can make fail.
#include "monitor.h"
#include "fileio.h"
#include "format.h"

#include <sys/file.h>

#include <climits>
#include <cstdlib>
#include <cstring>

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
  return format_vfprintf(f, format, args);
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

bool io_write(int fd, const void *buf, std::size_t n, std::size_t *taken) {
  std::size_t done = 0;
  if (taken) *taken = 0;
  if (io_fault()) return false;
  const char *p = static_cast<const char *>(buf);
  while (done < n) {
    ssize_t put = write(fd, p + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
    if (taken) *taken = done;
  }
  return done == n;
}

int io_append(int fd, const void *buf, std::size_t n, std::size_t *taken) {
  std::size_t done = 0;
  if (taken) *taken = 0;
  if (io_fault()) return 0;
  const char *p = static_cast<const char *>(buf);
  while (done < n) {
    // With O_APPEND, Linux appends a positioned write at the end whatever
    // the offset; a pipe, a socket or a terminal refuses it (ESPIPE) before
    // writing anything, so that no SIGPIPE can come of it.
    ssize_t put = pwrite(fd, p + done, n - done, 0);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == ESPIPE && done == 0) return -1;
    if (put <= 0) return 0;
    done += static_cast<std::size_t>(put);
    if (taken) *taken = done;
  }
  return 1;
}

off_t io_regular_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

void io_cut_back_to(int fd, off_t size) {
  if (size < 0) return;
  off_t now = io_regular_size(fd);
  if (now > size && ftruncate(fd, size) != 0) {
    // a file that cannot be cut keeps what it took; the record is reported all the same
  }
}

void io_cut_back(int fd, std::size_t taken) {
  if (taken == 0) return;
  off_t now = io_regular_size(fd);
  if (now >= static_cast<off_t>(taken)) io_cut_back_to(fd, now - static_cast<off_t>(taken));
}

int io_close(int fd) {
  bool fail = io_fault();
  int r = close(fd);  // the descriptor is closed whatever is reported
  return fail ? -1 : r;
}

// ===== Replacing a file safely =====
// A file written whole or not at all: a new file beside the old one, renamed
// over it once every byte is written, flushed and synced.  A name that is a
// device or a pipe is written in place, a link's target is replaced with the
// link kept, a name of one of the process's own descriptors is written
// through that descriptor, and a file that a rename cannot replace (more
// than one link, a folder that takes no new file, a mount point) is
// overwritten in place.

// Writes, flushes and closes f; false if any of them failed.  f is closed in
// every case.  A file written into the place of the old one is also synced,
// so that neither a rename nor a crash puts an unwritten file in its place;
// a device or a pipe cannot be synced and is not.  A pipe without a reader
// fails the write without raising SIGPIPE.
static bool finish(FILE *f, bool sync, const file_writer &w) {
  pipe_guard guard = {};
  if (quiet_pipe_needed(fileno(f))) quiet_pipe_begin(&guard);
  bool ok = w.write(f, w.ctx);
  ok = io_fflush(f) == 0 && ok;
  if (sync) ok = fsync(fileno(f)) == 0 && ok;
  ok = io_fclose(f) == 0 && ok;
  quiet_pipe_end(&guard);
  return ok;
}

// A stream over a new descriptor; the descriptor is closed when it fails.
static FILE *stream_on(int fd) {
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!f && fd >= 0) close(fd);
  return f;
}

// Writes straight into a file that is no regular file (a device, a pipe).
static file_result save_in_place(const char *target, const file_writer &w) {
  FILE *f = open_stream(target, "w");
  if (!f) return file_cannot_open;
  return finish(f, false, w) ? file_ok : file_cannot_write;
}

// Writes over a regular file where it stands, for a file that a rename
// cannot replace: truncated, written and synced.
static file_result save_overwrite(const char *target, const file_writer &w) {
  int fd = open_fd(target, O_WRONLY | O_NONBLOCK, 0);
  int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    if (fd >= 0) close(fd);
    return file_cannot_open;
  }
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    return file_cannot_write;
  }
  FILE *f = stream_on(fd);
  return f && finish(f, true, w) ? file_ok : file_cannot_write;
}

// Writes through one of the host's own descriptors (SAVE /dev/stdout and the
// like), at its current position, as cat would: never truncated, never
// replaced.  The host's stream on it is flushed first, so that its text and
// the status lines keep their order.
static file_result save_to_descriptor(int fd, const file_writer &w) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return file_cannot_open;
  if (fd == fileno(stdout)) std::fflush(stdout);
  if (fd == fileno(stderr)) std::fflush(stderr);
  if (w.console && fd == fileno(w.console)) std::fflush(w.console);
  FILE *f = stream_on(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!f) return file_cannot_open;
  return finish(f, false, w) ? file_ok : file_cannot_write;
}

// True when target could be opened for writing, as "w" would open it (a
// read-only file is refused, not replaced behind its owner's back).
static bool writable(const char *target) {
  int fd = open_fd(target, O_WRONLY | O_NONBLOCK, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ===== The temporary file =====
// The new file is written as ".NAME.save-tmp" beside NAME.  The name is
// fixed, so that a SAVE killed in mid-write leaves at most that one file,
// which the next SAVE of NAME removes.  The saver holds an flock on it while
// it writes: a file of that name that nobody holds is a leftover.  It is
// created with O_EXCL | O_NOFOLLOW, so that a link planted under that name
// leads nowhere, and it is renamed only while the name is still the saver's
// own file.

static bool temp_name(char *temp, std::size_t size, const char *target) {
  const char *slash = std::strrchr(target, '/');
  int dir_len = slash ? static_cast<int>(slash - target + 1) : 0;
  const char *base = slash ? slash + 1 : target;
  int n = std::snprintf(temp, size, "%.*s.%s.save-tmp", dir_len, target, base);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

static bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes a leftover temporary file; false when another SAVE is writing it.
static bool remove_leftover(const char *temp) {
  struct stat st;
  if (lstat(temp, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return unlink(temp) == 0 || errno == ENOENT;  // a link, not its target
  int fd = open_fd(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return errno == ENOENT;
  struct stat now, again;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &now) == 0 &&
            lstat(temp, &again) == 0 && same_inode(now, again) && unlink(temp) == 0;
  close(fd);
  return ok;
}

// Creates the temporary file, locked; -1 (errno set) when it cannot.
static int create_temp(const char *temp) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    if (errno != EEXIST || !remove_leftover(temp)) return -1;
  }
  errno = EEXIST;
  return -1;
}

// True while temp still names the file open at fd.
static bool still_ours(int fd, const char *temp) {
  struct stat mine, there;
  return fstat(fd, &mine) == 0 && lstat(temp, &there) == 0 && same_inode(mine, there);
}

// Writes a new file beside target and renames it over target.  Where the
// rename cannot be used (a folder that takes no new file, a file with more
// than one link, a file that is a mount point or lies on another file
// system than its folder's entry), the file is written in place instead.
static file_result save_replace(const char *target, const struct stat *old, const file_writer &w) {
  if (old && !writable(target)) return file_cannot_open;
  if (old && old->st_nlink > 1) {
    return save_overwrite(target, w);  // a rename would cut the other links off
  }
  char temp[PATH_MAX + 16];
  int fd = temp_name(temp, sizeof temp, target) ? create_temp(temp) : -1;
  if (fd < 0) {
    if (old && (errno == EACCES || errno == EPERM || errno == EROFS)) return save_overwrite(target, w);
    return file_cannot_open;
  }
  // The new file takes the old one's owner, where the saver may give it
  // away (root), and its permission bits; a first file gets what "w" gives.
  // Where that is not allowed, the file stays the saver's, as a new one would be.
  if (old && fchown(fd, old->st_uid, old->st_gid) != 0) errno = 0;
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, old ? (old->st_mode & 07777) : (0666 & ~mask));
  int lock = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // keeps the lock past the stream's close
  FILE *f = stream_on(fd);
  if (!f || lock < 0) {
    if (f) std::fclose(f);
    if (lock >= 0) close(lock);
    unlink(temp);
    return file_cannot_open;
  }
  bool written = finish(f, true, w);
  bool ours = still_ours(lock, temp);
  int rename_errno = 0;
  if (written && ours && io_rename(temp, target) != 0) rename_errno = errno;
  bool replaced = written && ours && rename_errno == 0;
  if (!replaced && ours) unlink(temp);
  close(lock);
  if (replaced) return file_ok;
  if (old && (rename_errno == EBUSY || rename_errno == EXDEV)) return save_overwrite(target, w);
  return file_cannot_write;
}

// ===== Names of the host's own descriptors =====
// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are links through
// /proc to whatever descriptor N is open on.  Followed to a regular file and
// replaced there, they would destroy the host's own output; such a name is
// written through the descriptor instead.

static bool all_digits(const char *s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// True when dir is this process's descriptor folder in /proc (its own or a
// thread's, which share it).
static bool is_fd_folder(const char *dir) {
  char real[PATH_MAX];
  if (!realpath(dir, real)) return false;
  char own[64];
  int n = std::snprintf(own, sizeof own, "/proc/%ld/", static_cast<long>(getpid()));
  if (std::strncmp(real, own, static_cast<std::size_t>(n)) != 0) return false;
  const char *rest = real + n;
  if (std::strcmp(rest, "fd") == 0) return true;
  if (std::strncmp(rest, "task/", 5) != 0) return false;
  rest += 5;
  while (*rest >= '0' && *rest <= '9') rest++;
  return std::strcmp(rest, "/fd") == 0;
}

// Follows name link by link; true (and *fd) when it leads to an entry of
// this process's descriptor folder.
static bool descriptor_name(const char *name, int *fd) {
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path)) return false;
  for (int hop = 0; hop < 40; hop++) {
    char dir[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (!slash) std::strcpy(dir, ".");
    else if (slash == path) std::strcpy(dir, "/");
    else std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
    if (all_digits(base) && std::strlen(base) < 10 && is_fd_folder(dir)) {
      *fd = std::atoi(base);
      return true;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char link[PATH_MAX];
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    char next[PATH_MAX];
    int m = link[0] == '/' ? std::snprintf(next, sizeof next, "%s", link)
                           : std::snprintf(next, sizeof next, "%s/%s", dir, link);
    if (m < 0 || m >= static_cast<int>(sizeof next)) return false;
    std::strcpy(path, next);
  }
  return false;
}

file_result replace_file(const char *name, const file_writer &w) {
  int fd;
  if (descriptor_name(name, &fd)) return save_to_descriptor(fd, w);
  struct stat st;
  if (lstat(name, &st) != 0) return save_replace(name, nullptr, w);
  if (S_ISLNK(st.st_mode)) {
    // Replace the link's target, keeping the link itself.
    char target[PATH_MAX];
    if (!realpath(name, target) || stat(target, &st) != 0)
      return save_in_place(name, w);  // a dangling link: create its target
    return S_ISREG(st.st_mode) ? save_replace(target, &st, w) : save_in_place(target, w);
  }
  return S_ISREG(st.st_mode) ? save_replace(name, &st, w) : save_in_place(name, w);
}

void file_report(FILE *out, file_result r, const char *name) {
  if (r == file_cannot_open) std::fprintf(out, "\nCannot open %s", name);
  else if (r == file_cannot_write) std::fprintf(out, "\nCannot write %s", name);
}

}  // namespace monitor
