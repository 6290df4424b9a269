// statfile.cpp -- the status file: SAVE writes the settings as 33 text lines,
// LOAD reads them back.  SAVE replaces an old file only once the new one is
// complete, so a failed SAVE never damages it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "hwwatch.h"
#include "monitor.h"

#include "console.h"
#include "settings.h"

namespace monitor {

static const char *status_name(const char *filename) { return *filename ? filename : "STAT.DAT"; }

// ===== SAVE =====

static bool write_lines(FILE *f) {
  settings_fields s;
  settings_copy(&s);
  bool ok = true;
  for (std::int16_t v : s.ints) ok = io_fprintf(f, "%d\n", v) >= 0 && ok;
  for (const void *a : s.pt) ok = io_fprintf(f, "%s\n", atext(a).s) >= 0 && ok;
  for (std::int32_t v : s.old) ok = io_fprintf(f, "%ld\n", static_cast<long>(v)) >= 0 && ok;
  for (const char *slot : s.stop) ok = io_fprintf(f, "%s\n", slot) >= 0 && ok;
  for (const char *slot : s.trc) ok = io_fprintf(f, "%s\n", slot) >= 0 && ok;
  return ok;
}

// Writes, flushes and closes f; false if any of them failed.  f is closed in
// every case.  A file written into the place of the old one is also synced,
// so that neither a rename nor a crash puts an unwritten file in its place;
// a device or a pipe cannot be synced and is not.  A pipe without a reader
// fails the write without raising SIGPIPE.
static bool finish(FILE *f, bool sync) {
  pipe_guard guard = {};
  if (quiet_pipe_needed(fileno(f))) quiet_pipe_begin(&guard);
  bool ok = write_lines(f);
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
static void save_in_place(const char *target, const char *name) {
  FILE *f = open_stream(target, "w");
  if (!f) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  if (!finish(f, false)) std::fprintf(dbg_stream, "\nCannot write %s", name);
}

// Writes over a regular file where it stands, for a file that a rename
// cannot replace: truncated, written and synced.
static void save_overwrite(const char *target, const char *name) {
  int fd = open_fd(target, O_WRONLY | O_NONBLOCK, 0);
  int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    if (fd >= 0) close(fd);
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    std::fprintf(dbg_stream, "\nCannot write %s", name);
    return;
  }
  FILE *f = stream_on(fd);
  if (!f || !finish(f, true)) std::fprintf(dbg_stream, "\nCannot write %s", name);
}

// Writes through one of the host's own descriptors (SAVE /dev/stdout and the
// like), at its current position, as cat would: never truncated, never
// replaced.  The host's stream on it is flushed first, so that its text and
// the status lines keep their order.
static void save_to_descriptor(int fd, const char *name) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  if (fd == fileno(stdout)) std::fflush(stdout);
  if (fd == fileno(stderr)) std::fflush(stderr);
  if (fd == fileno(dbg_stream)) std::fflush(dbg_stream);
  FILE *f = stream_on(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!f) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  if (!finish(f, false)) std::fprintf(dbg_stream, "\nCannot write %s", name);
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
static void save_replace(const char *target, const char *name, const struct stat *old) {
  if (old && !writable(target)) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  if (old && old->st_nlink > 1) {
    save_overwrite(target, name);  // a rename would cut the other links off
    return;
  }
  char temp[PATH_MAX + 16];
  int fd = temp_name(temp, sizeof temp, target) ? create_temp(temp) : -1;
  if (fd < 0) {
    if (old && (errno == EACCES || errno == EPERM || errno == EROFS))
      save_overwrite(target, name);
    else
      std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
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
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  bool written = finish(f, true);
  bool ours = still_ours(lock, temp);
  int rename_errno = 0;
  if (written && ours && io_rename(temp, target) != 0) rename_errno = errno;
  bool replaced = written && ours && rename_errno == 0;
  if (!replaced && ours) unlink(temp);
  close(lock);
  if (replaced) return;
  if (old && (rename_errno == EBUSY || rename_errno == EXDEV))
    save_overwrite(target, name);
  else
    std::fprintf(dbg_stream, "\nCannot write %s", name);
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

static void write_status(const char *name) {
  int fd;
  if (descriptor_name(name, &fd)) {
    save_to_descriptor(fd, name);
    return;
  }
  struct stat st;
  if (lstat(name, &st) != 0) {
    save_replace(name, name, nullptr);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    // Replace the link's target, keeping the link itself.
    char target[PATH_MAX];
    if (!realpath(name, target) || stat(target, &st) != 0) {
      save_in_place(name, name);  // a dangling link: create its target
      return;
    }
    if (S_ISREG(st.st_mode))
      save_replace(target, name, &st);
    else
      save_in_place(target, name);
    return;
  }
  if (S_ISREG(st.st_mode))
    save_replace(name, name, &st);
  else
    save_in_place(name, name);
}

void dbg_save(const char *filename) {
  const char *name = status_name(filename);
  FILE *probe = open_stream(name, "r");
  if (probe) {
    std::fprintf(dbg_stream, "\n%s exists! Overwrite ? (y/n) ", name);
    char reply[line_max + 1];
    read_reply(reply, sizeof reply);
    std::fclose(probe);
    if (reply[0] != 'y') {
      std::fprintf(dbg_stream, "\nOperation denied!");
      return;
    }
  }
  write_status(name);
}

// ===== LOAD =====

// Each scan skips leading white space; a field whose text does not fit its
// conversion, or lies outside the field's range, keeps its value.
template <class T>
static void load_number(FILE *f, T *field) {
  long v;
  if (std::fscanf(f, "%ld", &v) == 1 && v >= std::numeric_limits<T>::min() &&
      v <= std::numeric_limits<T>::max())
    *field = static_cast<T>(v);
}

static void load_addr(FILE *f, void **field) {
  void *v;
  if (std::fscanf(f, "%p", &v) == 1) *field = v;
}

// Characters that LOAD reads from the pattern lines at most.  A file written
// by SAVE holds fewer than 1000; the bound ends the reading of a file that
// never ends a line (LOAD /dev/zero) as if the file had ended there.
constexpr long load_budget = 1L << 20;

// Reads one pattern line into slot, keeping its first 39 characters and
// skipping the rest of the line; a CR right before the newline belongs to
// the line end.  False at the end of the file before any character, which
// leaves the slot as it was, and when the budget runs out (the slot keeps
// what was read); no line is read after a false.
static bool load_pattern(FILE *f, char *slot, long *budget) {
  int c = std::getc(f);
  if (c == EOF) return false;
  int n = 0;
  bool more = true;
  while (c != EOF && c != '\n') {
    if (--*budget < 0) {
      more = false;
      break;
    }
    int next = std::getc(f);
    if (c == '\r' && next == '\n') break;
    if (n < lst_width - 1) slot[n++] = static_cast<char>(c);
    c = next;
  }
  slot[n] = '\0';
  // CRs that end the pattern go too: no typed pattern ends in one (a CR is
  // white space at the prompt), and SAVE could not write one back.
  for (std::size_t len = std::strlen(slot); len > 0 && slot[len - 1] == '\r';) slot[--len] = '\0';
  return more;
}

// Skips the line end after the last number: a newline, or a CR and a newline.
static void skip_line_end(FILE *f) {
  if (std::getc(f) != '\r') return;
  int c = std::getc(f);
  if (c != '\n' && c != EOF) std::ungetc(c, f);
}

void dbg_load(const char *filename) {
  const char *name = status_name(filename);
  FILE *f = open_input(name);
  if (!f) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  // Read into a copy first, so that a file that cannot be read to its end
  // changes nothing.
  settings_fields s;
  settings_copy(&s);
  const std::int16_t gran = s.ints[f_gran];
  for (std::int16_t &field : s.ints) load_number(f, &field);
  if (s.ints[f_gran] == 0) s.ints[f_gran] = gran;  // the checkpoint divides by it
  for (void *&pt : s.pt) load_addr(f, &pt);
  for (std::int32_t &old : s.old) load_number(f, &old);
  skip_line_end(f);
  bool more = true;
  long budget = load_budget;
  for (int i = 0; i < lst_slots && more; i++) more = load_pattern(f, s.stop[i], &budget);
  for (int i = 0; i < lst_slots && more; i++) more = load_pattern(f, s.trc[i], &budget);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::fprintf(dbg_stream, "\nCannot read %s", name);
    return;
  }
  // Mode H is armed at the loaded addresses, as WATMD H arms it; where it
  // cannot be (the message says why), the watch mode and the watch slots
  // keep what they had, and the rest is loaded.
  if (s.ints[f_mon_mode] == mode_hardware && !hw_arm_all(s.pt)) {
    s.ints[f_mon_mode] = dbg_mon_mode;
    for (int i = 0; i < 3; i++) {
      s.pt[i] = watch_addr(i);
      s.old[i] = watch_old(i);
    }
  }
  settings_take(s);
}

}  // namespace monitor
