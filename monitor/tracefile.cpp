// SPDX-License-Identifier: MIT
// tracefile.cpp -- the trace file: TRCMD's opening of it (oc_tracefile), the
// record that each selected trace point appends to it (modes F and A), and
// the file kept open behind a buffer of whole records (modes B, L and P),
// with its size cap and its rotation.
#include "monitor.h"
#include "settings.h"

#include "fileio.h"
#include "format.h"
#include "jsonrec.h"
#include "ring.h"
#include "tracefile.h"

#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monitor {

FILE *trc_stream;
char trc_name[name_max + 1];
static char trc_typed[name_max + 1];  // the name as TRCMD took it, %p and all
static std::uint64_t trc_cap;         // modes B, L and P: the file's size cap; 0: none
static char trc_cap_text[24];         // the cap as STAT shows it

static void keep_open(FILE *stream);

void tracefile_start() {
  trc_stream = nullptr;  // a stream still open is left as it is
  trc_kept_close();
}

bool expand_file_name(const char *typed, int pid, char *out, std::size_t size) {
  std::size_t n = 0;
  bool fits = true;
  auto add = [&](const char *text, std::size_t len) {
    if (n + len >= size) {
      len = n + 1 < size ? size - 1 - n : 0;
      fits = false;
    }
    std::memcpy(out + n, text, len);
    n += len;
  };
  for (const char *p = typed; *p; p++) {
    if (p[0] == '%' && p[1] == 'p') {
      char id[16];
      int k = std::snprintf(id, sizeof id, "%d", pid);
      add(id, static_cast<std::size_t>(k));
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      add("%", 1);
      p++;
    } else {
      add(p, 1);
    }
  }
  out[n] = '\0';
  return fits;
}

// Whether a file name has a %p (not a %% followed by p).
static bool names_pid(const char *typed) {
  for (const char *p = typed; *p; p++) {
    if (p[0] != '%') continue;
    if (p[1] == 'p') return true;
    if (p[1] == '%') p++;
  }
  return false;
}

// The name of the trace file when TRCMD gives none.
static const char *default_name(int mode) {
  if (mode == mode_jsonl) return "TRACE.jsonl";
  if (mode == mode_timeline) return "TRACE.json";
  return "TRACE.DAT";
}

bool parse_cap(const char *word, std::uint64_t *cap, char (&text)[24]) {
  std::uint64_t v = 0;
  const char *p = word;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  int shift = 0;
  char unit = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - ('a' - 'A')) : *p;
  if (unit == 'K') shift = 10;
  else if (unit == 'M') shift = 20;
  else if (unit == 'G') shift = 30;
  else if (unit != '\0') return false;
  if (shift && p[1] != '\0') return false;
  if (v == 0 || v > (UINT64_MAX >> shift)) return false;
  *cap = v << shift;
  std::snprintf(text, sizeof text, "%llu%s", static_cast<unsigned long long>(v),
                shift == 10 ? "K" : shift == 20 ? "M" : shift == 30 ? "G" : "");
  return true;
}

const char *trc_cap_word() { return trc_cap ? trc_cap_text : nullptr; }

// The name that trace_file_begin gives, with the id in it.
static char opening_name[name_max + 1];

const char *trace_file_begin(const char *filename) {
  trc_kept_close();  // every TRCMD: a file kept open gets its records and is closed
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all && !trace_kept(dbg_trc_mode))
    return nullptr;
  // A stream left open by an earlier TRCMD holds no record yet: close it
  // rather than lose it.
  if (trc_stream) std::fclose(trc_stream);
  trc_stream = nullptr;
  const char *typed = *filename ? filename : default_name(dbg_trc_mode);
  // %p is this process's id, %% a %: each process of a fleet its own file.
  if (!expand_file_name(typed, process_id(), opening_name, sizeof opening_name)) {
    set_trace_mode(mode_console);
    file_report(dbg_stream, file_cannot_open, opening_name);
    return nullptr;
  }
  std::snprintf(trc_typed, sizeof trc_typed, "%s", typed);
  return opening_name;
}

void oc_tracefile(const char *name, bool append, std::uint64_t cap, const char *cap_text) {
  bool kept = trace_kept(dbg_trc_mode);
  trc_stream = open_stream(name, append ? "a" : "w");
  if (!trc_stream) {
    set_trace_mode(mode_console);
    file_report(dbg_stream, file_cannot_open, name);
    return;
  }
  std::snprintf(trc_name, sizeof trc_name, "%s", name);
  trc_cap = kept ? cap : 0;
  std::snprintf(trc_cap_text, sizeof trc_cap_text, "%s", trc_cap ? cap_text : "");
  if (kept) keep_open(trc_stream);
}

// Appends one trace record to the trace file and closes it again: what
// failed, which trc_record reports.  A record that cannot be written or
// closed counts as done; one whose file cannot be opened ends the checkpoint.
// `text` is the whole record already formatted (len bytes), or null when it
// was too long for that; label, format and args then make it here.  No open
// or write waits for a reader: a pipe without one fails to open, a full one
// fails to take the record, and a reader that went away costs SIGPIPE to
// nobody (see quiet_pipe_begin).
static file_result append_record(const char *text, std::size_t len, const char *label,
                                 const char *format, va_list args) {
  const int host_errno = errno;  // what %m in the record names
  if (text) {
    // The whole record in one write, into the stream that TRCMD left open
    // (nothing written to it yet) or into the file opened as fopen's "a"
    // opens it: one system call each, and nothing allocated.
    int fd = trc_stream ? fileno(trc_stream)
                        : open_fd(trc_name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666);
    if (fd < 0) return file_cannot_open;
    // A file opened here takes the record in one positioned append, which
    // needs no look at what the file is; the stream that TRCMD left open, a
    // pipe, a socket or a terminal, in one write, guarded against SIGPIPE
    // where a reader could be gone.
    // A record that the file took only in part (a full disk) is cut out
    // again: the file holds whole records only.
    std::size_t taken = 0;
    int appended = trc_stream ? -1 : io_append(fd, text, len, &taken);
    bool written = appended == 1;
    if (appended < 0) {
      pipe_guard guard = {};
      if (quiet_pipe_needed(fd)) quiet_pipe_begin(&guard);
      written = io_write(fd, text, len, &taken);
      quiet_pipe_end(&guard);
    }
    if (!written) io_cut_back(fd, taken);
    written = (trc_stream ? io_fclose(trc_stream) : io_close(fd)) == 0 && written;
    trc_stream = nullptr;
    return written ? file_ok : file_cannot_write;
  }
  if (!trc_stream) {
    trc_stream = open_stream(trc_name, "a");
    if (!trc_stream) return file_cannot_open;
  }
  pipe_guard guard = {};
  if (quiet_pipe_needed(fileno(trc_stream))) quiet_pipe_begin(&guard);
  off_t before = io_regular_size(fileno(trc_stream));  // the file ends here without the record
  bool written = io_fprintf(trc_stream, "\n%s ", label) >= 0;
  errno = host_errno;
  written = io_vfprintf(trc_stream, format, args) >= 0 && written;
  written = io_fflush(trc_stream) == 0 && written;
  if (!written) {
    __fpurge(trc_stream);  // what the stream still holds would go in at its close
    io_cut_back_to(fileno(trc_stream), before);
  }
  written = io_fclose(trc_stream) == 0 && written;
  quiet_pipe_end(&guard);
  trc_stream = nullptr;
  return written ? file_ok : file_cannot_write;
}

bool trc_record(const char *text, std::size_t len, const char *label, const char *format,
                va_list args) {
  file_result r = append_record(text, len, label, format, args);
  file_report(dbg_stream, r, trc_name);
  return r != file_cannot_open;
}

// ===== Modes B, L and P: the file kept open, records buffered =====
// Records go into a buffer of whole records, written to the file in one
// write when the next one does not fit, when the next record comes 100 ms
// or more after the last write, at every prompt, at TRCMD, QUIT and dbg_init,
// at exit and at a crash; and by a thread of the monitor's own when 90 ms
// have passed with records waiting, so that a host gone quiet, or killed,
// loses at most the records of the last 100 ms.  A fork child, which has no
// such thread, writes each record at once.  Only whole records are
// ever written.  The buffer, its file and its clock change under file_lock
// (taken inside the lock of the checkpoints, threads.h, by a record, a
// prompt or TRCMD, and alone by the flushing thread).  Mode B keeps the
// records' text, mode L their JSON lines, mode P their trace events.
//
// Mode B's records made without the lock (ring.h: trace, no stop, no
// watch, TSKIP 0, GRAN 1) wait in their threads' buffers, unformatted; the
// flushing thread is then the file's writer: it takes them (ring_take_file),
// formats them into this buffer and writes it.  A record that takes the
// locked path, a prompt, TRCMD, QUIT, exit and the crash handler take them
// first, so that each thread's records reach the file in their order.

constexpr std::size_t kept_size = 64 * 1024;          // bytes of the buffer
constexpr std::int64_t flush_after = 100'000'000;     // ns: the next record writes it
constexpr std::int64_t thread_after = 90'000'000;     // ns: the flushing thread writes it
constexpr long thread_nap = 10'000'000;               // ns: the longest nap between the thread's looks
constexpr long nap_least = 20'000;                    // ns: the shortest
constexpr long slow_nap = 100'000;                    // ns: a nap at the first look that finds nothing

static char kept_buf[kept_size];                      // whole records, not yet written
static std::atomic<std::size_t> kept_len;             // their bytes (read unlocked at a crash)
static int kept_records;                              // their count
static int kept_fd = -1;                              // the file kept open; -1: none
static std::int64_t written_at;                       // when the buffer was last written (coarse ns)
static std::atomic<unsigned> flusher_run;             // the flushing thread of this number runs
static std::atomic<unsigned> flusher_up;              // the number of the last one that has started
static bool kept_through;                             // a fork child's: each record written at once
static std::atomic<bool> flusher_takes;               // mode B's flushing thread runs: it takes the records
static int unreported;                                // records of a write of the flushing thread that
                                                      // failed, not yet reported ("Cannot write")
static pthread_mutex_t file_lock = PTHREAD_MUTEX_INITIALIZER;  // the buffer, its file, its clock

// file_lock for a scope.
struct file_guard {
  file_guard() { pthread_mutex_lock(&file_lock); }
  ~file_guard() { pthread_mutex_unlock(&file_lock); }
  file_guard(const file_guard &) = delete;
  file_guard &operator=(const file_guard &) = delete;
};

// The file's size, for its cap: what it held when opened and what has been
// written to it since (a regular file's; other files are never rotated).
static std::uint64_t file_bytes;
static bool file_rotates;        // a regular file with a cap, written by this process's own
static std::size_t head_bytes;   // bytes that every file of mode P begins with
static unsigned file_number;     // changes with every file begun (names are repeated there)
static int file_events;          // mode P: events in the file, its header's included
static bool process_due;         // mode P: the process's name still to be given in the file
static bool reopen_due;          // a child of fork whose name has %p: its own file, at its first record

// A clock of the kernel's tick (a few ms), which costs no system call.
static std::int64_t coarse_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A pipe or a socket that is full waits this long for its reader to take
// some of the buffer (the descriptor never blocks); a write that gets no
// room in that time fails.
constexpr int pipe_wait_ms = 2000;

// The whole buffer (n bytes) into the file: a full pipe is waited for as
// long as its reader keeps taking from it.
static bool put_kept(std::size_t n) {
  std::size_t done = 0;
  for (;;) {
    std::size_t taken = 0;
    errno = 0;
    if (io_write(kept_fd, kept_buf + done, n - done, &taken)) return true;
    done += taken;
    if (taken == 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p = {kept_fd, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, pipe_wait_ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
}

// Reports the records of writes that failed: under the lock of the
// checkpoints or at a prompt (`locked`), or from the flushing thread when it
// can take that lock and the console's stream at once (a host thread that
// holds the stream may be waiting for room in its buffer); else they wait
// for the next write.
static void report_unwritten(int records, bool locked) {
  unreported += records;
  if (unreported == 0) return;
  if (!locked) {
    if (!try_lock_records()) return;
    if (ftrylockfile(dbg_stream) != 0) {
      unlock_records();
      return;
    }
  }
  for (; unreported > 0; unreported--) file_report(dbg_stream, file_cannot_write, trc_name);
  if (!locked) {
    funlockfile(dbg_stream);
    unlock_records();
  }
}

// Writes the buffer to the file.  A write that fails leaves the file as it
// was before it (cut back where it can be), and each record it held is
// reported, as a record of mode F that cannot be written.
static void kept_write(bool locked = true) {
  written_at = coarse_now();
  std::size_t n = kept_len.load(std::memory_order_relaxed);
  if (n == 0 || kept_fd < 0) {
    if (locked && unreported) report_unwritten(0, true);
    return;
  }
  off_t before = lseek(kept_fd, 0, SEEK_END);  // -1 for a pipe or a terminal
  pipe_guard guard = {};
  if (quiet_pipe_needed(kept_fd)) quiet_pipe_begin(&guard);
  bool written = put_kept(n);
  quiet_pipe_end(&guard);
  int records = kept_records;
  kept_len.store(0, std::memory_order_release);
  kept_records = 0;
  if (written) {
    file_bytes += n;
    if (locked && unreported) report_unwritten(0, true);
    return;
  }
  if (before >= 0 && ftruncate(kept_fd, before) != 0) {
    // not a file that can be cut back: it keeps what it took
  }
  report_unwritten(records, locked);
}

static bool past_cap(std::size_t n);
static void rotate();
static std::int64_t mono_now();

// A record of mode B, whole (len bytes of text), into the buffer: the
// buffer written first when it would not fit, or when the record would
// take the file past its cap (then the next file is begun).  False when
// there is no file to take it (a rotation could not open one).
static bool kept_add(const char *text, std::size_t len, bool locked) {
  if (kept_fd < 0) return false;
  if (past_cap(len)) {
    kept_write(locked);
    rotate();
    if (kept_fd < 0) return false;
  }
  std::size_t now_len = kept_len.load(std::memory_order_relaxed);
  if (len > kept_size - now_len) {
    kept_write(locked);
    now_len = 0;
  }
  if (len > kept_size) len = kept_size;  // (never: a record taken is shorter)
  std::memcpy(kept_buf + now_len, text, len);
  kept_len.store(now_len + len, std::memory_order_release);
  kept_records++;
  return true;
}

// Takes the records that the threads keep for the file (ring.h) into the
// buffer, under file_lock; `settle`: every one (the threads' records being
// written waited for).  `locked`: under the lock of the checkpoints too.
struct take_context {
  bool locked;
  int lost;  // records that found no file
};

static void take_one(void *ctx, const char *text, std::size_t len) {
  auto *c = static_cast<take_context *>(ctx);
  if (!kept_add(text, len, c->locked)) c->lost++;
}

static int take_records(bool settle, bool locked, bool may_wait = true, double *fullest = nullptr) {
  if (fullest) *fullest = 0;
  if (!ring_file_pending()) return 0;
  take_context c = {locked, 0};
  int n = ring_take_file(take_one, &c, settle, may_wait, fullest);
  if (c.lost && locked) file_report(dbg_stream, file_cannot_open, trc_name);
  return n;
}

// The flushing thread: while its number is the one that runs, it takes
// the records that mode B's threads keep for the file as they come, and
// looks every 10 ms at most for records waiting 90 ms or more, which it
// writes.
static void *flusher(void *arg) {
  unsigned me = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
  flusher_up.store(me, std::memory_order_release);
  monitor_thread_start();  // left out of the listings of the host's threads
  int slack = 0;  // looks in a row that took few records or none
  int took = 0;   // records the last look took
  long nap = thread_nap;
  std::int64_t looked_at = mono_now();  // when the last look that found records began
  while (flusher_run.load(std::memory_order_acquire) == me) {
    // While records come fast, the thread keeps taking them (a few at a
    // time cost more, read from their writers' caches as they are written:
    // a brief spin lets more come first); once a few looks in a row took
    // few or none, it naps.  Its nap is as long as the fullest buffer took
    // to fill a quarter of its ring, as measured by the last look that
    // found records (from 20 us to 10 ms): records that come in bursts
    // are taken between them, and their thread neither waits for room nor
    // rings the bell (a system call, and a wake) that a buffer half full
    // rings while the thread naps.
    // (Records that come in bursts with long pauses: a nap at the first
    // look that finds none, since every look reads the line that each
    // writer writes at every record.)
    if (slack > (nap >= slow_nap ? 0 : 8)) {
      ring_file_nap(nap);
    } else if (took == 0) {
      sched_yield();
    } else if (took < 16) {
#if defined(__x86_64__) || defined(__i386__)
      for (int i = 0; i < 64; i++) __builtin_ia32_pause();
#endif
    }
    if (kept_len.load(std::memory_order_relaxed) == 0 && !ring_file_pending()) {
      slack = 9;
      nap = thread_nap;
      continue;
    }
    file_guard guard;
    if (flusher_run.load(std::memory_order_acquire) != me) break;
    std::int64_t begun = mono_now();
    double fullest = 0;
    took = take_records(false, false, true, &fullest);
    if (fullest > 0) {
      double quarter = static_cast<double>(begun - looked_at) * 0.25 / fullest;
      nap = quarter < nap_least ? nap_least : quarter > thread_nap ? thread_nap : static_cast<long>(quarter);
      looked_at = begun;
    } else if (slack > 8 && begun - looked_at > thread_nap) {
      nap = thread_nap;  // nothing for a while: the longest nap again
    }
    slack = took >= 16 ? 0 : slack + 1;
    if (kept_len.load(std::memory_order_relaxed) && coarse_now() - written_at >= thread_after)
      kept_write(false);
  }
  monitor_thread_end();
  return nullptr;
}

// Starts a flushing thread for the file opened now, with every signal
// blocked, so that the host's signals go to its own threads.
static void start_flusher() {
  unsigned me = flusher_run.fetch_add(1, std::memory_order_acq_rel) + 1;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  bool started = pthread_create(&t, &attr, flusher, reinterpret_cast<void *>(std::uintptr_t{me})) == 0;
  if (started) pthread_setname_np(t, "monitor-flush");
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // TRCMD B returns once the thread runs (for at most a second): what its
  // start costs (the C library and a sanitizer allocate for a new thread)
  // is paid here, at the prompt, and never by a later record.
  const timespec tick = {0, 1000000};
  for (int i = 0; started && i < 1000 && flusher_up.load(std::memory_order_acquire) != me; i++)
    nanosleep(&tick, nullptr);
  // Mode B's records are the thread's to take once it runs.
  flusher_takes.store(started && dbg_trc_mode == mode_buffered &&
                          flusher_up.load(std::memory_order_acquire) == me,
                      std::memory_order_release);
}

bool trc_takes_records() { return flusher_takes.load(std::memory_order_acquire); }

// A file begun (opened by TRCMD, or new after a rotation): its size so far,
// whether it rotates, and in mode P its header, "[" with the process's name.
static void begin_file() {
  struct stat st;
  bool regular = fstat(kept_fd, &st) == 0 && S_ISREG(st.st_mode);
  file_bytes = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  file_rotates = regular && trc_cap != 0;
  file_number++;
  head_bytes = 0;
  file_events = 0;
  process_due = false;
  if (dbg_trc_mode != mode_timeline) return;
  std::size_t at = kept_len.load(std::memory_order_relaxed);
  bool cut;
  std::memcpy(kept_buf + at, "[\n", 2);
  std::size_t n = 2 + trace_name_event(kept_buf + at + 2, kept_size - at - 2, true, process_id(), 0,
                                       program_invocation_short_name, &cut);
  kept_buf[at + n++] = '\n';
  kept_len.store(at + n, std::memory_order_release);
  head_bytes = n;
  file_events = 1;
}

// The kept file opened now, appending and never waiting; false when it
// cannot be opened.
static bool open_kept(int fd) {
  kept_fd = fd;
  if (kept_fd < 0) return false;
  fcntl(kept_fd, F_SETFL, fcntl(kept_fd, F_GETFL) | O_APPEND | O_NONBLOCK);
  begin_file();
  return true;
}

// The file full: it becomes file.1 (file.1 file.2, up to file.4, the oldest
// dropped), and a new one is begun.
static void rotate() {
  io_close(kept_fd);
  kept_fd = -1;
  char from[name_max + 4], to[name_max + 4];
  for (int i = 3; i >= 0; i--) {
    if (i) std::snprintf(from, sizeof from, "%s.%d", trc_name, i);
    else std::snprintf(from, sizeof from, "%s", trc_name);
    std::snprintf(to, sizeof to, "%s.%d", trc_name, i + 1);
    if (io_rename(from, to) != 0) {
      // no such file yet: nothing to move
    }
  }
  open_kept(open_fd(trc_name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK, 0666));
}

// Whether a record of n bytes, added now, would take the file past its cap
// (a file that holds no record yet takes it all the same).
static bool past_cap(std::size_t n) {
  if (!file_rotates) return false;
  std::uint64_t have = file_bytes + kept_len.load(std::memory_order_relaxed);
  return have + n > trc_cap && have > head_bytes;
}

// TRCMD B, L and P: the stream that the opening policy left open becomes
// the kept file, a descriptor that appends and never waits.
static void keep_open(FILE *stream) {
  int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
  std::fclose(stream);
  trc_stream = nullptr;
  {
    file_guard guard;
    kept_len.store(0, std::memory_order_relaxed);
    kept_records = 0;
    kept_through = false;
    reopen_due = false;
    if (!open_kept(fd)) {
      set_trace_mode(mode_console);
      file_report(dbg_stream, file_cannot_open, trc_name);
      return;
    }
    written_at = coarse_now();
  }
  start_flusher();
  static bool at_exit;  // the records waiting at exit written then, once registered
  if (!at_exit) at_exit = std::atexit([] { trc_kept_final(); }) == 0;
}

// Whether there is a file to take a record: a child of fork whose file name
// has %p opens its own at its first record.  "Cannot open" when there is none.
static bool kept_ready() {
  if (reopen_due) {
    reopen_due = false;
    if (kept_fd >= 0) io_close(kept_fd);
    kept_fd = -1;
    kept_len.store(0, std::memory_order_relaxed);
    kept_records = 0;
    open_kept(open_fd(trc_name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK, 0666));
  }
  if (kept_fd >= 0) return true;
  file_report(dbg_stream, file_cannot_open, trc_name);
  return false;
}

// A record of n bytes now at the buffer's end, counted; written at once when
// the last write is 100 ms old, and always in a fork child.
static void kept_commit(std::size_t n) {
  kept_len.store(kept_len.load(std::memory_order_relaxed) + n, std::memory_order_release);
  kept_records++;
  if (kept_through || coarse_now() - written_at >= flush_after) kept_write();
}

bool trc_kept_record(const char *text, std::size_t len, const char *label, const char *format,
                     va_list args) {
  file_guard guard;
  take_records(false, true);  // the records before it (this thread's own among them) first
  if (!kept_ready()) return false;
  if (text && past_cap(len)) {
    kept_write();
    rotate();
    if (kept_fd < 0) return kept_ready();
  }
  std::size_t now_len = kept_len.load(std::memory_order_relaxed);
  if (!text || len > kept_size - now_len) {
    kept_write();
    now_len = 0;
  }
  if (!text) {
    // Longer than a record formatted on the stack: formatted into the
    // buffer, which it may fill; one longer still goes piece by piece.
    std::size_t n = std::strlen(label);
    if (n + 2 < kept_size) {
      kept_buf[0] = '\n';
      std::memcpy(kept_buf + 1, label, n);
      kept_buf[n + 1] = ' ';
      va_list ap;
      va_copy(ap, args);
      int m = format_vsnprintf(kept_buf + n + 2, kept_size - (n + 2), format, ap);
      va_end(ap);
      if (m >= 0 && static_cast<std::size_t>(m) < kept_size - (n + 2)) {
        text = kept_buf;
        len = n + 2 + static_cast<std::size_t>(m);
      }
    }
    if (!text) {
      if (file_rotates && file_bytes > head_bytes) rotate();
      return trc_record(nullptr, 0, label, format, args);
    }
    // (The buffer is empty: a new file takes the record from its start.)
    if (past_cap(len)) {
      rotate();
      if (kept_fd < 0) return kept_ready();
    }
  } else {
    std::memcpy(kept_buf + now_len, text, len);
  }
  kept_commit(len);
  return true;
}

// ===== Modes L and P: records as JSON =====

// A record's message when it was too long for the checkpoint's own buffer.
static char long_message[kept_size];

// What the structured modes add for one record or stop: its text made by
// `make` at the buffer's end.  A text that does not fit what is left of the
// buffer is made again once the buffer is written; one that would take the
// file past its cap begins the next file (and is made again there, with the
// names that a file of mode P repeats).
template <class Make>
static bool add_structured(Make make) {
  bool wrote = false, rotated = false;
  for (;;) {
    std::size_t at = kept_len.load(std::memory_order_relaxed);
    bool cut = false;
    std::size_t n = make(kept_buf + at, kept_size - at, &cut);
    if (cut && at > 0 && !wrote) {
      kept_write();
      wrote = true;
      continue;
    }
    if (!rotated && past_cap(n)) {
      kept_write();
      rotate();
      rotated = true;
      if (kept_fd < 0) return false;
      continue;
    }
    kept_commit(n);
    return true;
  }
}

// Mode P: the names the file still needs before an event of this thread
// (the process's in a child that shares its parent's file, the thread's the
// first time it is in this file), then the event itself, each after a ","
// but the file's first.
static thread_local unsigned thread_named_in __attribute__((tls_model("initial-exec")));

template <class Event>
static std::size_t with_names(char *buf, std::size_t size, const char *thread, bool *cut,
                              Event event) {
  std::size_t n = 0;
  int events = file_events;
  auto sep = [&] {
    if (events++ && n < size) buf[n++] = ',';
  };
  if (process_due) {
    sep();
    n += trace_name_event(buf + n, size - n, true, process_id(), 0, program_invocation_short_name, cut);
    if (n < size) buf[n++] = '\n';
  }
  if (thread_named_in != file_number) {
    sep();
    n += trace_name_event(buf + n, size - n, false, process_id(), thread_id(), thread, cut);
    if (n < size) buf[n++] = '\n';
  }
  sep();
  n += event(buf + n, size - n);
  if (n < size) buf[n++] = '\n';
  else *cut = true;
  return n;
}

// The names given and the events counted, once an event of mode P is kept.
static void named(bool kept) {
  if (!kept) return;
  if (process_due) file_events++;
  if (thread_named_in != file_number) file_events++;
  file_events++;
  process_due = false;
  thread_named_in = file_number;
}

bool trc_json_record(const char *label, int level, const dbg_site *site, const char *text,
                     std::size_t len, const char *format, va_list args) {
  file_guard guard;
  if (!kept_ready()) return false;
  record_fields r;
  char thread[16];
  record_fields_now(&r, label, level, site, thread);
  if (!text) {
    va_list ap;
    va_copy(ap, args);
    int m = format_vsnprintf(long_message, sizeof long_message, format, ap);
    va_end(ap);
    text = long_message;
    len = m < 0 ? 0 : std::min(static_cast<std::size_t>(m), sizeof long_message - 1);
  }
  record_message(&r, text, len);
  if (dbg_trc_mode == mode_timeline) {
    bool kept = add_structured([&](char *buf, std::size_t size, bool *cut) {
      return with_names(buf, size, thread, cut, [&](char *b, std::size_t s) {
        bool c = false;
        std::size_t k = trace_instant(b, s, r, &c);
        *cut |= c;
        return k;
      });
    });
    named(kept);
  } else {
    add_structured([&](char *buf, std::size_t size, bool *cut) {
      return json_line(buf, size, r, format, args, cut);
    });
  }
  return true;
}

// ===== Stops on the timeline =====

static std::int64_t prompt_opened_at;  // CLOCK_MONOTONIC, ns

static std::int64_t mono_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void trc_prompt_opened() { prompt_opened_at = mono_now(); }

void trc_prompt_closing(const char *label) {
  file_guard guard;
  if (dbg_trc_mode != mode_timeline || (kept_fd < 0 && !reopen_due) || !kept_ready()) return;
  std::int64_t from = prompt_opened_at, to = mono_now();
  char thread[16];
  if (pthread_getname_np(pthread_self(), thread, sizeof thread) != 0) thread[0] = '\0';
  bool kept = add_structured([&](char *buf, std::size_t size, bool *cut) {
    return with_names(buf, size, thread, cut, [&](char *b, std::size_t s) {
      bool c = false;
      std::size_t k = trace_stop(b, s, label, process_id(), thread_id(), from, to, &c);
      *cut |= c;
      return k;
    });
  });
  named(kept);
}

void trc_kept_flush() {
  file_guard guard;
  take_records(true, true);
  if (kept_len.load(std::memory_order_relaxed) || unreported) kept_write();
}

void trc_kept_close() {
  file_guard guard;
  reopen_due = false;
  flusher_takes.store(false, std::memory_order_release);
  if (kept_fd < 0) return;
  flusher_run.fetch_add(1, std::memory_order_acq_rel);  // the thread ends at its next look
  take_records(true, true);
  kept_write();
  if (io_close(kept_fd) != 0) file_report(dbg_stream, file_cannot_write, trc_name);
  kept_fd = -1;
}

// At exit and at a crash: the records that the threads keep for the file
// and those waiting in the buffer written, under file_lock when it comes
// within 50 ms; else (the lock is this thread's, or held up) the whole
// records counted so far, as they stand.  In the crash handler nothing
// waits: a record being written is left.
void trc_kept_final(bool in_crash) {
  const timespec ms = {0, 1'000'000};
  for (int i = 0; i < 50 && !in_monitor(); i++) {
    if (pthread_mutex_trylock(&file_lock) == 0) {
      if (kept_fd >= 0) {
        take_records(false, false, !in_crash);
        kept_write(false);
      }
      pthread_mutex_unlock(&file_lock);
      return;
    }
    nanosleep(&ms, nullptr);
  }
  int fd = kept_fd;
  std::size_t n = kept_len.exchange(0, std::memory_order_acq_rel);
  if (fd >= 0 && n && write(fd, kept_buf, n) < 0) {
    // nothing more to be done at exit or in a crash
  }
}

// Before fork(): every record for the file taken and written, and the
// file's lock held across the fork, so that the child finds it free (the
// flushing thread, which the child does not have, may not hold it there).
void tracefile_before_fork() {
  pthread_mutex_lock(&file_lock);
  if (kept_fd >= 0 && fork_holds_records()) {
    take_records(true, true);
    if (kept_len.load(std::memory_order_relaxed)) kept_write();
  }
}

void tracefile_after_fork_parent() { pthread_mutex_unlock(&file_lock); }

void tracefile_after_fork() {
  // The parent writes its own records; the child keeps the file and its
  // flag, with an empty buffer and no flushing thread of its own until the
  // next TRCMD B.  With no thread to write what waits, and no exit handler
  // where the child ends with _exit or a signal (as many fork children do),
  // the child writes each record as it comes.
  pthread_mutex_init(&file_lock, nullptr);
  flusher_takes.store(false, std::memory_order_relaxed);
  unreported = 0;
  kept_len.store(0, std::memory_order_relaxed);
  kept_records = 0;
  kept_through = true;
  flusher_run.fetch_add(1, std::memory_order_relaxed);
  // A name with %p names the child's own file, opened at its first record
  // (a child that only execs makes none); any other is its parent's, which
  // only the parent rotates.
  if (names_pid(trc_typed) && expand_file_name(trc_typed, process_id(), trc_name, sizeof trc_name)) {
    if (trc_stream) std::fclose(trc_stream);  // TRCMD F's stream, with nothing written yet
    trc_stream = nullptr;
    reopen_due = kept_fd >= 0;
    return;
  }
  file_rotates = false;
  file_number++;  // the child's thread is named there again, under its own id
  file_events = file_events ? file_events : 1;
  process_due = dbg_trc_mode == mode_timeline;
}

}  // namespace monitor
