// statfile.cpp -- the status file: SAVE writes the settings as 33 text lines,
// LOAD reads them back.  SAVE replaces an old file only once the new one is
// complete, so a failed SAVE never damages it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "monitor.h"

static const char *status_name(const char *filename) { return *filename ? filename : "STAT.DAT"; }

// ===== SAVE =====

static bool write_lines(FILE *f) {
  const std::int16_t ints[7] = {dbg_stp_skip, dbg_trc_skip, dbg_level,   dbg_gran,
                                dbg_count,    dbg_mon_mode, dbg_stk_mode};
  const void *addrs[3] = {dbg_pt1, dbg_pt2, dbg_pt3};
  const std::int32_t olds[3] = {dbg_old1, dbg_old2, dbg_old3};
  bool ok = true;
  for (std::int16_t v : ints) ok = io_fprintf(f, "%d\n", v) >= 0 && ok;
  for (const void *a : addrs) ok = io_fprintf(f, "%s\n", atext(a).s) >= 0 && ok;
  for (std::int32_t v : olds) ok = io_fprintf(f, "%ld\n", static_cast<long>(v)) >= 0 && ok;
  for (const char *slot : dbg_stop) ok = io_fprintf(f, "%s\n", slot) >= 0 && ok;
  for (const char *slot : dbg_trc) ok = io_fprintf(f, "%s\n", slot) >= 0 && ok;
  return ok;
}

// Writes, flushes and closes f; false if any of them failed.  f is closed in
// every case.  A new file that is to replace the old one is also synced, so
// that the rename never puts an unwritten file in its place; a device or a
// pipe cannot be synced and is not.
static bool finish(FILE *f, bool sync) {
  bool ok = write_lines(f);
  ok = io_fflush(f) == 0 && ok;
  if (sync) ok = fsync(fileno(f)) == 0 && ok;
  return io_fclose(f) == 0 && ok;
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

// True when target could be opened for writing, as "w" would open it (a
// read-only file is refused, not replaced behind its owner's back).
static bool writable(const char *target) {
  int fd = open(target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Writes a new file beside target and renames it over target.
static void save_replace(const char *target, const char *name, const struct stat *old) {
  if (old && !writable(target)) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  char temp[PATH_MAX + 16];
  if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", target) >= static_cast<int>(sizeof temp)) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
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
  FILE *f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    unlink(temp);
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  if (!finish(f, true) || io_rename(temp, target) != 0) {
    unlink(temp);
    std::fprintf(dbg_stream, "\nCannot write %s", name);
  }
}

static void write_status(const char *name) {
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
// skipping the rest of the line.  False at the end of the file before any
// character, which leaves the slot as it was, and when the budget runs out
// (the slot keeps what was read); no line is read after a false.
static bool load_pattern(FILE *f, char *slot, long *budget) {
  int c = std::getc(f);
  if (c == EOF) return false;
  int n = 0;
  bool more = true;
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    if (--*budget < 0) {
      more = false;
      break;
    }
    if (n < lst_width - 1) slot[n++] = static_cast<char>(c);
  }
  slot[n] = '\0';
  return more;
}

void dbg_load(const char *filename) {
  const char *name = status_name(filename);
  FILE *f = open_stream(name, "r");
  if (!f) {
    std::fprintf(dbg_stream, "\nCannot open %s", name);
    return;
  }
  std::int16_t *ints[7] = {&dbg_stp_skip, &dbg_trc_skip, &dbg_level,   &dbg_gran,
                           &dbg_count,    &dbg_mon_mode, &dbg_stk_mode};
  std::int16_t gran = dbg_gran;
  for (std::int16_t *field : ints) load_number(f, field);
  if (dbg_gran == 0) dbg_gran = gran;  // the checkpoint divides by it
  load_addr(f, &dbg_pt1);
  load_addr(f, &dbg_pt2);
  load_addr(f, &dbg_pt3);
  load_number(f, &dbg_old1);
  load_number(f, &dbg_old2);
  load_number(f, &dbg_old3);
  std::getc(f);  // the newline that ends line 13
  bool more = true;
  long budget = load_budget;
  for (int i = 0; i < lst_slots && more; i++) more = load_pattern(f, dbg_stop[i], &budget);
  for (int i = 0; i < lst_slots && more; i++) more = load_pattern(f, dbg_trc[i], &budget);
  publish_settings();
  std::fclose(f);
}
