// SPDX-License-Identifier: MIT
// console_term.cpp -- the console backends at a terminal or on the standard
// streams: standard input and output (the default), and the controlling
// terminal opened by the monitor itself (DBG_CONSOLE=tty); the screen line
// that the line editor starts from.
#include "console_term.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "monitor.h"
#include "fileio.h"

namespace monitor {

// ===== The screen line =====
// With line editing, the editor must know what the prompt's line shows
// already: output to a terminal goes through a stream that keeps the text
// after its last newline.

static FILE *screen;           // the terminal's stream under dbg_stream, or null
static char screen_tail[256];  // the text after the last newline written there
static std::size_t tail_len;

static ssize_t tracked_write(void *, const char *buf, std::size_t n) {
  std::fwrite(buf, 1, n, screen);
  for (std::size_t i = 0; i < n; i++) {
    if (buf[i] == '\n')
      tail_len = 0;
    else if (tail_len + 1 < sizeof screen_tail)
      screen_tail[tail_len++] = buf[i];
  }
  return static_cast<ssize_t>(n);
}

// The stream for monitor output to a terminal stream: target itself, or
// with line editing a stream that writes to it and keeps the tail.
static FILE *tracked(FILE *target) {
  if (!line_editing_built() || !target) return target;
  cookie_io_functions_t io = {nullptr, tracked_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (!f) return target;
  setvbuf(f, nullptr, _IONBF, 0);  // the target buffers
  screen = target;
  return f;
}

// Editing moves the cursor about, so it needs to know the terminal: with
// TERM unset or "dumb" (as in an Emacs shell buffer) lines are read plain.
static bool editing_terminal() {
  const char *term = std::getenv("TERM");
  return term && *term && std::strcmp(term, "dumb") != 0;
}

void flush_screen() {
  if (screen) std::fflush(screen);
}

int edit_at_terminal(const console_backend &console, char *buf, std::size_t size) {
  FILE *in, *out;
  if (!screen || !editing_terminal() || !console.terminal_streams(&in, &out)) return -1;
  screen_tail[tail_len] = '\0';
  int line = edit_line(in, out, screen_tail, buf, size);
  if (line >= 0) tail_len = 0;
  return line;
}

// ===== Standard input and output =====

static FILE *stdio_stream;  // standard output, or the tracked stream on it

static bool stdio_on_terminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

static FILE *stdio_open(const char *) {
  if (!stdio_stream) stdio_stream = stdio_on_terminal() ? tracked(stdout) : stdout;
  return stdio_stream;
}

// The next byte of standard input, or input_ended at its real end (or on an
// error that reading again would only repeat).  A read interrupted by a host
// signal handler installed without SA_RESTART is read again, and a standard
// input that the host made non-blocking is waited for.
static int stdio_read_byte() {
  for (;;) {
    int saved = errno;
    errno = 0;
    int c = std::getchar();
    if (c != EOF || !std::ferror(stdin) || (errno != EINTR && errno != EAGAIN)) {
      if (c != EOF || errno == 0) errno = saved;
      return c == EOF ? input_ended : c;
    }
    bool wait = errno == EAGAIN;
    std::clearerr(stdin);
    errno = saved;
    if (wait) {
      pollfd p = {fileno(stdin), POLLIN, 0};
      poll(&p, 1, -1);
    }
  }
}

static bool stdio_at_terminal() { return isatty(STDIN_FILENO) == 1; }

static bool stdio_terminal_streams(FILE **in, FILE **out) {
  if (dbg_stream != stdio_stream || !stdio_on_terminal()) return false;
  *in = stdin;
  *out = stdout;
  return true;
}

static bool stdio_has_operator() { return true; }  // whoever reads standard output

const console_backend stdio_backend = {
    "stdio",           stdio_open, stdio_read_byte, stdio_at_terminal, stdio_terminal_streams,
    stdio_has_operator};

// ===== The controlling terminal =====
// Opened by the monitor itself, so that the host's standard streams carry
// the host's own data.

static int tty_fd = -1;
static FILE *tty_in, *tty_out;  // streams on it, for the editor
static unsigned char tty_buf[512];
static std::size_t tty_pos, tty_len;

static FILE *tty_open(const char *) {
  if (tty_fd < 0) tty_fd = fd_above_std(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty_fd < 0) {
    std::fputs("monitor: no terminal for the console\n", stderr);
    return nullptr;
  }
  tty_out = fdopen(tty_fd, "w");
  if (!tty_out) return nullptr;
  setvbuf(tty_out, nullptr, _IOLBF, 0);  // as standard output is at a terminal
  int in = line_editing_built() ? fcntl(tty_fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (in >= 0 && !(tty_in = fdopen(in, "r"))) close(in);
  return tracked(tty_out);
}

static int tty_read_byte() {
  if (tty_pos == tty_len) {
    ssize_t n;
    do n = read(tty_fd, tty_buf, sizeof tty_buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return input_ended;
    tty_pos = 0;
    tty_len = static_cast<std::size_t>(n);
  }
  return tty_buf[tty_pos++];
}

static bool tty_at_terminal() { return true; }

static bool tty_terminal_streams(FILE **in, FILE **out) {
  if (!tty_in) return false;
  *in = tty_in;
  *out = tty_out;
  return true;
}

static bool tty_has_operator() { return true; }

const console_backend tty_backend = {
    "tty", tty_open, tty_read_byte, tty_at_terminal, tty_terminal_streams, tty_has_operator};

}  // namespace monitor
