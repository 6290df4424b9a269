// tracefile.cpp -- the trace file: TRCMD's opening policy (oc_tracefile) and
// the record that each selected trace point appends to it.
#include "monitor.h"

#include "console.h"
#include "fileio.h"
#include "tracefile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace monitor {

FILE *trc_stream;
char trc_name[name_max + 1];

void oc_tracefile(const char *filename) {
  if (dbg_trc_mode != mode_file && dbg_trc_mode != mode_all) return;
  const char *name = *filename ? filename : "TRACE.DAT";
  // A stream left open by an earlier TRCMD holds no record yet: close it
  // rather than lose it.
  if (trc_stream) std::fclose(trc_stream);
  trc_stream = open_stream(name, "r");
  if (!trc_stream) {
    trc_stream = open_stream(name, "w");
  } else {
    std::fprintf(dbg_stream, "\n%s exists! Overwrite ? Append ? None of these ? (o/a/*) ", name);
    char reply[line_max + 1];
    read_reply(reply, sizeof reply);
    std::fclose(trc_stream);
    trc_stream = nullptr;
    if (reply[0] == 'o') {
      trc_stream = open_stream(name, "w");
    } else if (reply[0] == 'a') {
      trc_stream = open_stream(name, "a");
    } else {
      dbg_trc_mode = mode_console;
      std::fprintf(dbg_stream, "\nOperation denied!");
      return;
    }
  }
  if (!trc_stream) {
    dbg_trc_mode = mode_console;
    file_report(dbg_stream, file_cannot_open, name);
    return;
  }
  std::snprintf(trc_name, sizeof trc_name, "%s", name);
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
    int appended = trc_stream ? -1 : io_append(fd, text, len);
    bool written = appended == 1;
    if (appended < 0) {
      pipe_guard guard = {};
      if (quiet_pipe_needed(fd)) quiet_pipe_begin(&guard);
      written = io_write(fd, text, len);
      quiet_pipe_end(&guard);
    }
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
  bool written = io_fprintf(trc_stream, "\n%s ", label) >= 0;
  errno = host_errno;
  written = io_vfprintf(trc_stream, format, args) >= 0 && written;
  written = io_fflush(trc_stream) == 0 && written;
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

}  // namespace monitor
