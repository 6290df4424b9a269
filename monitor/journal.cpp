// SPDX-License-Identifier: MIT
// journal.cpp -- trace mode J: records and the crash report as structured
// entries of the systemd journal, sent through libsystemd's sd_journal_sendv,
// which is loaded with dlopen when TRCMD J first asks for it.  A host never
// links libsystemd, and one whose operator never types TRCMD J never loads it.
#include "journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "format.h"
#include "jsonrec.h"
#include "loader.h"
#include "monitor.h"
#include "ring.h"
#include "threads.h"

#if MONITOR_HAS_LIBSYSTEMD
#include <systemd/sd-journal.h>
#undef sd_journal_sendv  // the header's macro adds the caller's own location
#endif

namespace monitor {

typedef int (*sendv_fn)(const struct iovec *iov, int n);

#if MONITOR_HAS_LIBSYSTEMD
static_assert(std::is_same_v<sendv_fn, decltype(&::sd_journal_sendv)>,
              "sd_journal_sendv as <systemd/sd-journal.h> declares it");
#endif

// sd_journal_sendv, once found; it stays for the life of the process, so
// that the crash handler can use it without the dynamic loader.
static std::atomic<sendv_fn> sendv;
static const char *library_name = libsystemd_soname;

// "SYSLOG_IDENTIFIER=<program name>", made by journal_open.
static char identifier[96];

enum : int { load_none, load_running, load_done };
static std::atomic<int> load_state;  // of the loading thread

#if MONITOR_HAS_LIBSYSTEMD
// ===== Loading libsystemd =====
// dlopen waits for the dynamic loader's lock, and a thread held at a
// checkpoint inside a shared object's constructor keeps that lock for as long
// as the prompt is open.  So the prompt never loads the library itself: a
// thread of its own does, and TRCMD J waits for it at most load_wait_ms.  A
// load that the loader's lock holds up ends later, and a later TRCMD J finds
// the library there.

constexpr int load_wait_ms = 2000;

// True when something listens at the journal's socket now: a datagram
// socket connects to it (and is closed again).
static bool socket_listening() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, journal_socket);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

static void *load_library(void *) {
  struct {
    sendv_fn sd_journal_sendv;
  } found = {};
  const library_symbol symbols[] = {MONITOR_LIBRARY_SYMBOL(found, sd_journal_sendv)};
  if (library_load(library_name, symbols, 1))
    sendv.store(found.sd_journal_sendv, std::memory_order_release);
  load_state.store(load_done, std::memory_order_release);
  return nullptr;
}

// Starts the loading thread (loader.h).
static bool start_loading() {
  load_state.store(load_running);
  bool ok = load_in_thread(load_library);
  if (!ok) load_state.store(load_none);
  return ok;
}

static bool library_loaded() {
  if (sendv.load(std::memory_order_acquire)) return true;
  if (load_state.load(std::memory_order_acquire) != load_running) {
    load_state.store(load_none);
    if (!start_loading()) return false;
  }
  for (int ms = 0; ms < load_wait_ms && load_state.load(std::memory_order_acquire) == load_running;
       ms++)
    usleep(1000);
  return sendv.load(std::memory_order_acquire) != nullptr;
}

#endif

void journal_library_for_tests(const char *soname) {
  library_name = soname ? soname : libsystemd_soname;
  sendv.store(nullptr);
  load_state.store(load_none);
}

void journal_after_fork() {
  // A loading thread of the parent is not the child's.
  if (load_state.load() == load_running) load_state.store(load_none);
}

bool journal_open() {
#if MONITOR_HAS_LIBSYSTEMD
  if (!library_loaded()) return false;
  std::snprintf(identifier, sizeof identifier, "SYSLOG_IDENTIFIER=%s",
                program_invocation_short_name);
  return socket_listening();
#else
  return false;
#endif
}

// ===== Building an entry =====
// Entries are made in static memory: records under the monitor's lock, the
// crash report by the one thread that handles a fault, each in its own.

// Fields of one entry, each "NAME=value", in a buffer of its own.
constexpr int most_args = 32;  // MONITOR_ARG1 ... MONITOR_ARG32; later values are left off

struct entry {
  iovec iov[10 + most_args];
  int n;
  char *at, *end;  // the free part of the buffer
};

static void begin(entry *e, char *buf, std::size_t size) {
  e->n = 0;
  e->at = buf;
  e->end = buf + size;
}

// A field whose text stays as it is (a literal, or text made elsewhere).
static void add_text(entry *e, const char *text, std::size_t len) {
  e->iov[e->n].iov_base = const_cast<char *>(text);
  e->iov[e->n].iov_len = len;
  e->n++;
}

// A field formatted into the buffer, cut where the buffer ends.
static void add_field(entry *e, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void add_field(entry *e, const char *format, ...) {
  if (e->n >= static_cast<int>(sizeof e->iov / sizeof e->iov[0])) return;
  std::size_t room = static_cast<std::size_t>(e->end - e->at);
  if (room < 2) return;
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(e->at, room, format, ap);
  va_end(ap);
  if (m < 0) return;
  std::size_t len = static_cast<std::size_t>(m) < room ? static_cast<std::size_t>(m) : room - 1;
  add_text(e, e->at, len);
  e->at += len + 1;
}

static bool send(entry *e) {
  sendv_fn fn = sendv.load(std::memory_order_acquire);
  return fn && fn(e->iov, e->n) >= 0;
}

// A record's text: its message alone may be long, up to what a journal entry
// takes comfortably; the rest of a longer one is cut off.
constexpr std::size_t record_bytes = 64 * 1024;
static char record_buf[2 * record_bytes + 1024];  // the message, then the other fields

// "MESSAGE=" and the record into buf (record_bytes): the text given, or
// the one made from name, format and args; its length, cut to what fits.
static std::size_t message(char *buf, const char *text, std::size_t text_len, const char *name,
                           const char *format, va_list args) {
  static const char field[] = "MESSAGE=";
  std::memcpy(buf, field, sizeof field - 1);
  std::size_t len = sizeof field - 1, room = record_bytes - len;
  if (text) {
    std::size_t n = text_len < room ? text_len : room - 1;
    std::memcpy(buf + len, text, n);
    return len + n;
  }
  const int host_errno = errno;  // what %m in the record names
  int n = std::snprintf(buf + len, room, "%s ", name);
  len += n < 0 ? 0 : static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
  room = record_bytes - len;
  va_list ap;
  va_copy(ap, args);
  errno = host_errno;
  int m = format_vsnprintf(buf + len, room, format, ap);
  va_end(ap);
  if (m > 0) len += static_cast<std::size_t>(m) < room ? static_cast<std::size_t>(m) : room - 1;
  return len;
}

// MONITOR_ARG<n>=<value> for each value of the conversions, as text.
struct arg_fields {
  entry *e;
  int n;
};

static void add_arg(void *ctx, int, const char *text, std::size_t len) {
  arg_fields &a = *static_cast<arg_fields *>(ctx);
  if (++a.n > most_args) return;
  int k = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
  add_field(a.e, "MONITOR_ARG%d=%.*s", a.n, k, text);
}

bool journal_record(const char *text, std::size_t text_len, const char *name, const char *label,
                    int level, const dbg_site *site, const char *format, va_list args) {
  const int host_errno = errno;  // what %m names
  entry e;
  begin(&e, record_buf, sizeof record_buf);
  std::size_t len = message(e.at, text, text_len, name, format, args);
  // The host's own newline at the end of its format is not the entry's.
  if (len > 8 && e.at[len - 1] == '\n') len--;
  add_text(&e, e.at, len);
  e.at += len + 1;
  static const char priority[] = "PRIORITY=7";
  add_text(&e, priority, sizeof priority - 1);
  if (label) add_field(&e, "MONITOR_LABEL=%s", label);
  add_field(&e, "MONITOR_LEVEL=%d", level);
  if (site) {
    add_field(&e, "CODE_FILE=%s", site->file);
    add_field(&e, "CODE_LINE=%d", site->line);
    if (site->func) add_field(&e, "CODE_FUNC=%s", site->func);
  }
  add_field(&e, "TID=%d", thread_id());
  add_text(&e, identifier, std::strlen(identifier));
  if (format) {
    arg_fields a = {&e, 0};
    conversion_values(format, args, host_errno, add_arg, &a);
  }
  return send(&e);
}

// The crash report's entry.  The backtrace and the last records are written
// by the report's own functions into streams over static buffers, behind
// the names of their fields.
static char fault_records[ring_most * (ring_text + 2) + 64];  // a full ring fits
static char fault_backtrace[256 * 1024];
static char fault_buf[4096];
static const char backtrace_name[] = "MONITOR_BACKTRACE=";
static const char records_name[] = "MONITOR_LAST_RECORDS=";

// A stream into buf after one spare byte and the field's name.
static FILE *field_stream(char *buf, std::size_t size, const char *name, std::size_t name_len) {
  std::memcpy(buf + 1, name, name_len);
  return fmemopen(buf + 1 + name_len, size - 1 - name_len, "w");
}

bool journal_fault_begin(fault_streams *f) {
  f->backtrace = nullptr;
  f->records = nullptr;
  if (!sendv.load()) return false;
  f->backtrace = field_stream(fault_backtrace, sizeof fault_backtrace, backtrace_name,
                              sizeof backtrace_name - 1);
  f->records =
      field_stream(fault_records, sizeof fault_records, records_name, sizeof records_name - 1);
  if (f->backtrace && f->records) return true;
  if (f->backtrace) std::fclose(f->backtrace);
  if (f->records) std::fclose(f->records);
  f->backtrace = f->records = nullptr;
  return false;
}

// Closes the stream, and gives the field: its name, then the text written
// without its leading newline (the name moves one byte up over it).
static const char *field_text(FILE *f, char *buf, std::size_t size, std::size_t name_len) {
  long written = std::ftell(f);
  std::fclose(f);
  std::size_t n = written < 0 ? 0 : static_cast<std::size_t>(written);
  if (n > size - 2 - name_len) n = size - 2 - name_len;
  buf[1 + name_len + n] = '\0';
  if (buf[1 + name_len] != '\n') return buf + 1;
  std::memmove(buf + 2, buf + 1, name_len);
  return buf + 2;
}

void journal_fault_send(fault_streams *f, const char *fault_line) {
  const char *bt = field_text(f->backtrace, fault_backtrace, sizeof fault_backtrace,
                              sizeof backtrace_name - 1);
  const char *records =
      field_text(f->records, fault_records, sizeof fault_records, sizeof records_name - 1);
  f->backtrace = f->records = nullptr;
  entry e;
  begin(&e, fault_buf, sizeof fault_buf);
  add_field(&e, "MESSAGE=%s", *fault_line == '\n' ? fault_line + 1 : fault_line);
  static const char priority[] = "PRIORITY=2";
  add_text(&e, priority, sizeof priority - 1);
  add_text(&e, bt, std::strlen(bt));
  add_text(&e, records, std::strlen(records));
  add_field(&e, "TID=%d", thread_id());
  add_text(&e, identifier, std::strlen(identifier));
  send(&e);
}

}  // namespace monitor
