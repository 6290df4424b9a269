// SPDX-License-Identifier: MIT
// tracefile.cpp -- the trace file: TRCMD's opening of it (oc_tracefile), the
// record that each selected trace point appends to it (modes F and A), and
// mode B's file kept open behind a buffer of whole records.
#include "monitor.h"
#include "settings.h"

#include "fileio.h"
#include "format.h"
#include "tracefile.h"

#include "threads.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

namespace monitor {

FILE *trc_stream;
char trc_name[name_max + 1];

static void keep_open(FILE *stream);

void tracefile_start() {
  trc_stream = nullptr;  // a stream still open is left as it is
  trc_kept_close();
}

const char *trace_file_begin(const char *filename) {
  trc_kept_close();  // every TRCMD: a file that mode B kept open gets its records and is closed
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all && dbg_trc_mode != mode_buffered)
    return nullptr;
  // A stream left open by an earlier TRCMD holds no record yet: close it
  // rather than lose it.
  if (trc_stream) std::fclose(trc_stream);
  trc_stream = nullptr;
  return *filename ? filename : "TRACE.DAT";
}

void oc_tracefile(const char *name, bool append) {
  trc_stream = open_stream(name, append ? "a" : "w");
  if (!trc_stream) {
    set_trace_mode(mode_console);
    file_report(dbg_stream, file_cannot_open, name);
    return;
  }
  std::snprintf(trc_name, sizeof trc_name, "%s", name);
  if (dbg_trc_mode == mode_buffered) keep_open(trc_stream);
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

// ===== Mode B: the file kept open, records buffered =====
// Records go into a buffer of whole records, written to the file in one
// write when the next one does not fit, when the next record comes 100 ms
// or more after the last write, at every prompt, at TRCMD, QUIT and dbg_init,
// at exit and at a crash; and by a thread of the monitor's own when 90 ms
// have passed with records waiting, so that a host gone quiet, or killed,
// loses at most the records of the last 100 ms.  A fork child, which has no
// such thread, writes each record at once.  Only whole records are
// ever written.  The buffer, its file and its clock change under the lock
// of the checkpoints (threads.h), or at a prompt, when every thread of the
// host is held and the flushing thread keeps off.

constexpr std::size_t kept_size = 64 * 1024;          // bytes of the buffer
constexpr std::int64_t flush_after = 100'000'000;     // ns: the next record writes it
constexpr std::int64_t thread_after = 90'000'000;     // ns: the flushing thread writes it
constexpr long thread_nap = 10'000'000;               // ns between the thread's looks

static char kept_buf[kept_size];                      // whole records, not yet written
static std::atomic<std::size_t> kept_len;             // their bytes (read unlocked at a crash)
static int kept_records;                              // their count
static int kept_fd = -1;                              // the file of mode B; -1: none
static std::int64_t written_at;                       // when the buffer was last written (coarse ns)
static std::atomic<unsigned> flusher_run;             // the flushing thread of this number runs
static std::atomic<unsigned> flusher_up;              // the number of the last one that has started
static bool kept_through;                             // a fork child's: each record written at once

// A clock of the kernel's tick (a few ms), which costs no system call.
static std::int64_t coarse_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Writes the buffer to the file.  A write that fails leaves the file as it
// was before it (cut back where it can be), and each record it held is
// reported, as a record of mode F that cannot be written.
static void kept_write() {
  written_at = coarse_now();
  std::size_t n = kept_len.load(std::memory_order_relaxed);
  if (n == 0 || kept_fd < 0) return;
  off_t before = lseek(kept_fd, 0, SEEK_END);  // -1 for a pipe or a terminal
  pipe_guard guard = {};
  if (quiet_pipe_needed(kept_fd)) quiet_pipe_begin(&guard);
  bool written = io_write(kept_fd, kept_buf, n);
  quiet_pipe_end(&guard);
  int records = kept_records;
  kept_len.store(0, std::memory_order_release);
  kept_records = 0;
  if (written) return;
  if (before >= 0 && ftruncate(kept_fd, before) != 0) {
    // not a file that can be cut back: it keeps what it took
  }
  for (int i = 0; i < records; i++) file_report(dbg_stream, file_cannot_write, trc_name);
}

// The flushing thread: while its number is the one that runs, it looks
// every 10 ms for records waiting 90 ms or more, and writes them when it
// can take the lock with no prompt open.
static void *flusher(void *arg) {
  unsigned me = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
  flusher_up.store(me, std::memory_order_release);
  monitor_thread_start();  // left out of the listings of the host's threads
  const timespec nap = {0, thread_nap};
  while (flusher_run.load(std::memory_order_acquire) == me) {
    nanosleep(&nap, nullptr);
    if (kept_len.load(std::memory_order_relaxed) == 0 || !try_lock_records()) continue;
    if (flusher_run.load(std::memory_order_acquire) == me &&
        coarse_now() - written_at >= thread_after)
      kept_write();
    unlock_records();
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
}

// TRCMD B: the stream that the opening policy left open becomes the kept
// file, a descriptor that appends and never waits.
static void keep_open(FILE *stream) {
  kept_fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
  std::fclose(stream);
  trc_stream = nullptr;
  if (kept_fd < 0) {
    set_trace_mode(mode_console);
    file_report(dbg_stream, file_cannot_open, trc_name);
    return;
  }
  fcntl(kept_fd, F_SETFL, fcntl(kept_fd, F_GETFL) | O_APPEND | O_NONBLOCK);
  kept_len.store(0, std::memory_order_relaxed);
  kept_records = 0;
  kept_through = false;
  written_at = coarse_now();
  start_flusher();
  static bool at_exit;  // the records waiting at exit written then, once registered
  if (!at_exit) at_exit = std::atexit([] { trc_kept_final(); }) == 0;
}

bool trc_kept_record(const char *text, std::size_t len, const char *label, const char *format,
                     va_list args) {
  if (kept_fd < 0) {
    file_report(dbg_stream, file_cannot_open, trc_name);
    return false;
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
      int m = dbg_vsnprintf(kept_buf + n + 2, kept_size - (n + 2), format, ap);
      va_end(ap);
      if (m >= 0 && static_cast<std::size_t>(m) < kept_size - (n + 2)) {
        text = kept_buf;
        len = n + 2 + static_cast<std::size_t>(m);
      }
    }
    if (!text) return trc_record(nullptr, 0, label, format, args);
  } else {
    std::memcpy(kept_buf + now_len, text, len);
  }
  kept_len.store(now_len + len, std::memory_order_release);
  kept_records++;
  if (kept_through || coarse_now() - written_at >= flush_after) kept_write();
  return true;
}

void trc_kept_flush() {
  if (kept_len.load(std::memory_order_relaxed)) kept_write();
}

void trc_kept_close() {
  if (kept_fd < 0) return;
  flusher_run.fetch_add(1, std::memory_order_acq_rel);  // the thread ends at its next look
  kept_write();
  if (io_close(kept_fd) != 0) file_report(dbg_stream, file_cannot_write, trc_name);
  kept_fd = -1;
}

// At exit and at a crash: the waiting records written, under the lock when
// it comes within 50 ms; else (the lock is this thread's, or held up) the
// whole records counted so far, as they stand.
void trc_kept_final() {
  if (kept_fd < 0 || kept_len.load(std::memory_order_acquire) == 0) return;
  const timespec ms = {0, 1'000'000};
  for (int i = 0; i < 50 && !in_monitor(); i++) {
    if (try_lock_records()) {
      kept_write();
      unlock_records();
      return;
    }
    nanosleep(&ms, nullptr);
  }
  std::size_t n = kept_len.exchange(0, std::memory_order_acq_rel);
  if (n && write(kept_fd, kept_buf, n) < 0) {
    // nothing more to be done at exit or in a crash
  }
}


void tracefile_after_fork() {
  // The parent writes its own records; the child keeps the file and its
  // flag, with an empty buffer and no flushing thread of its own until the
  // next TRCMD B.  With no thread to write what waits, and no exit handler
  // where the child ends with _exit or a signal (as many fork children do),
  // the child writes each record as it comes.
  kept_len.store(0, std::memory_order_relaxed);
  kept_records = 0;
  kept_through = true;
  flusher_run.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace monitor
