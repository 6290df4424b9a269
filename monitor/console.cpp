// SPDX-License-Identifier: MIT
// console.cpp -- the console: the choice of backend (DBG_CONSOLE), the
// backend of no console and the one for tests, the DBG_COMMANDS lines run
// before dbg_init's prompt, and the operator's lines put together from their
// bytes.  The terminal backends are in console_term.cpp, the socket backend
// in console_socket.cpp, the break-in by signal in console_break.cpp.
#include "console.h"
#include "ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "console_break.h"
#include "console_socket.h"
#include "console_term.h"
#include "monitor.h"
#include "fileio.h"
#include "sighandler.h"
#include "socket_place.h"

namespace monitor {

// ===== A stream for no one =====

static ssize_t drop_write(void *, const char *, std::size_t n) { return static_cast<ssize_t>(n); }

// A stream that takes everything and keeps nothing: the output of no console.
FILE *null_stream() {
  cookie_io_functions_t io = {nullptr, drop_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// ===== No console =====

static FILE *none_open(const char *) { return null_stream(); }
static int none_read_byte() { return input_hangup; }
static bool none_at_terminal() { return false; }
static bool no_terminal_streams(FILE **, FILE **) { return false; }
static bool none_has_operator() { return false; }

static const console_backend none_backend = {
    "none", none_open, none_read_byte, none_at_terminal, no_terminal_streams, none_has_operator};

// ===== The test backend =====
// Input from a buffer, then the operator leaves; output into a stream.

static const char *test_input;
static std::size_t test_len, test_pos;
static FILE *test_out;

static FILE *test_open(const char *) { return test_out; }

static int test_read_byte() {
  if (test_pos == test_len) return input_hangup;
  return static_cast<unsigned char>(test_input[test_pos++]);
}

static bool test_at_terminal() { return false; }
static bool test_has_operator() { return true; }

static const console_backend test_backend = {
    "test", test_open, test_read_byte, test_at_terminal, no_terminal_streams, test_has_operator};

// ===== Choosing the console =====

static const console_backend *console = &stdio_backend;
static bool chosen;

static void choose_console() {
  const char *value = std::getenv("DBG_CONSOLE");
  const console_backend *want = &stdio_backend;
  const char *arg = "";
  if (!value || !*value || std::strcmp(value, "stdio") == 0) {
    want = &stdio_backend;
  } else if (std::strcmp(value, "none") == 0) {
    want = &none_backend;
  } else if (std::strcmp(value, "tty") == 0) {
    want = &tty_backend;
  } else if (std::strcmp(value, "unix") == 0) {
    want = &socket_backend;  // at its known place
  } else if (std::strncmp(value, "unix:", 5) == 0) {
    want = &socket_backend;
    arg = value + 5;
  } else {
    std::fprintf(stderr, "monitor: unknown console %s\n", value);
  }
  FILE *out = want->open(arg);
  if (!out) {
    want = &none_backend;
    out = none_backend.open("");
  }
  console = want;
  dbg_stream = out ? out : stdout;
  // With no console at all nobody could use a break-in, and nothing may go
  // to standard error about one.
  if (console != &none_backend) install_break_signals(console->at_terminal());
  // The editor is loaded now, at dbg_init, before a prompt holds any thread.
  if (console->at_terminal() && line_editing_built()) line_editing_load();
}

// ===== DBG_COMMANDS =====
// Operator lines that run before dbg_init's prompt, as if typed there: the
// variable's text, its lines separated by ';' or newlines, or "@FILE", the
// lines of that file.  Each is echoed after the prompt, so that the
// transcript reads as a typed session does.  Lines left after one that
// resumes the program stay for the prompts that follow, as typed-ahead
// input does.

// A line of the @FILE longer than this ends it: a file that has no line ends
// (/dev/zero, say) would be read for ever.
constexpr std::size_t script_line_max = 4096;

static char *script;  // the variable's text; null when none is left
static std::size_t script_pos;
static FILE *script_file;        // the @FILE being read, or null
static char *script_name;        // its name, for "Cannot read"
static std::size_t script_line;  // the characters of its current line read so far
static bool script_failed;       // it cannot be read on: a read error or an over-long line

static void end_script() {
  std::free(script);
  script = nullptr;
  if (script_file) std::fclose(script_file);
  script_file = nullptr;
  std::free(script_name);
  script_name = nullptr;
  script_failed = false;
}

static void arm_script() {
  end_script();
  const char *value = std::getenv("DBG_COMMANDS");
  if (!value || !*value) return;
  if (value[0] != '@') {
    script = strdup(value);
    script_pos = 0;
    return;
  }
  // A FIFO is waited on: its writer is the one who types.
  int fd = fd_above_std(open(value + 1, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) script_file = fdopen(fd, "r");
  script_line = 0;
  if (script_file && !(script_name = strdup(value + 1))) {
    std::fclose(script_file);
    script_file = nullptr;
    fd = -1;
  }
  if (!script_file) {
    if (fd >= 0) close(fd);
    std::fprintf(dbg_stream, "\nCannot open %s", value + 1);
  }
}

// The next scripted byte: a line ends at '\n' (and in the variable at ';'),
// the script at input_ended.
static int script_byte() {
  if (script) {
    char c = script[script_pos];
    if (!c) return input_ended;
    script_pos++;
    return c == ';' ? '\n' : static_cast<unsigned char>(c);
  }
  int c;
  while ((c = std::getc(script_file)) == EOF && std::ferror(script_file) && errno == EINTR)
    std::clearerr(script_file);
  if (c == EOF) {
    script_failed = std::ferror(script_file) != 0;
    return input_ended;
  }
  if (c == '\n') {
    script_line = 0;
  } else if (++script_line > script_line_max) {
    script_failed = true;
    return input_ended;
  }
  return c;
}
// ===== Lines =====

// Puts a line together from bytes of `next`; *end gets the end that stopped
// it (input_ended, input_hangup, or '\n').
static int assemble_line(char *buf, std::size_t size, int (*next)(), int *end) {
  std::size_t n = 0;
  bool too_long = false, cr = false;  // cr: the last byte read was a CR not kept
  int c;
  // A CR right before the newline belongs to the line end.
  while ((c = next()) >= 0 && c != '\n') {
    if (cr) {  // the CR held back was no line end after all
      if (n + 1 < size)
        buf[n++] = '\r';
      else
        too_long = true;
    }
    cr = c == '\r';
    if (cr) continue;
    if (n + 1 < size)
      buf[n++] = static_cast<char>(c);
    else
      too_long = true;
  }
  if (cr && c < 0) {  // a CR at the very end of input stays
    if (n + 1 < size)
      buf[n++] = '\r';
    else
      too_long = true;
  }
  buf[n] = '\0';
  *end = c;
  if (c < 0 && n == 0 && !too_long) return line_ended;
  if (too_long) return line_too_long;
  return n == 0 ? line_empty : line_ok;
}

// Everything written so far onto the console, before a read.
static void flush_output() {
  std::fflush(dbg_stream);
  flush_screen();
}

// The last line asked for of the console ended in its operator's hang-up.
static bool hung_up;

// True for a client's mark (socket_place.h): answered when it is read.
static bool is_mark(const char *line) {
  return std::strncmp(line, mark_prefix, sizeof mark_prefix - 1) == 0;
}

int console_read_line(char *buf, std::size_t size) {
  flush_output();
  hung_up = false;
  int end;
  // A non-stop session's lines are its own: DBG_COMMANDS are the prompts'.
  if ((script || script_file) && !socket_listener_thread()) {
    int line = assemble_line(buf, size, script_byte, &end);
    if (end < 0) {
      if (script_failed) {  // what was read of the line is not run
        std::fprintf(dbg_stream, "\nCannot read %s", script_name);
        flush_output();
        line = line_ended;
      }
      end_script();
    }
    if (line != line_ended) {
      std::fputs(buf, dbg_stream);  // the echo of the scripted line
      flush_output();
      return line;
    }
  }
  int edited = edit_at_terminal(*console, buf, size);
  if (edited >= 0) return edited;  // line_ended (Ctrl-D) is GO for this prompt alone
  for (;;) {
    int line = assemble_line(buf, size, console->read_byte, &end);
    if (end == input_hangup) {
      buf[0] = '\0';  // a line cut off by a hang-up is not run
      hung_up = true;
      return line_ended;
    }
    if (line == line_ended) stdin_ended = true;
    if (line != line_ok || !is_mark(buf)) return line;
    std::fprintf(dbg_stream, "\n%s", buf);
    flush_output();
  }
}

void console_start() {
  if (!chosen) {
    chosen = true;
    choose_console();
  } else if (console == &stdio_backend) {
    dbg_stream = stdio_backend.open("");
  }
}

void console_ready() {
  start_listener();
  arm_script();
}

const char *console_name() { return console->name; }

void console_prompt_closing(bool quit) {
  check_break_signals();
  if (console == &socket_backend) socket_prompt_closing(quit);
}

// ===== At a crash =====

bool console_has_operator() { return console->has_operator(); }

bool console_wait_operator(long *ms_left) {
  return console == &socket_backend && socket_wait_operator(ms_left);
}

bool console_hung_up() { return hung_up; }

void console_process_ends() { remove_socket_file(); }

// ===== Fork =====

// A child of fork: standard input and output, and the terminal, are the
// child's as they are its parent's.  A socket console is not: until the
// child listens on a socket of its own (at the known place alone), every
// prompt there is GO, its output dropped.  Operator lines of DBG_COMMANDS not
// yet run were the parent's operator's; their stream is left unclosed, as
// closing it could move the read position that the child shares with its
// parent.
void console_after_fork() {
  if (console != &socket_backend) return;
  if (socket_after_fork())
    publish_listen(true);
  else
    console = &none_backend;
  std::free(script);
  script = nullptr;
  script_file = nullptr;
}

// Nothing that is not async-signal-safe runs before the check of the
// handler: a checkpoint in a handler that interrupted malloc must not
// allocate, nor start a thread.
void console_child_listen(bool at_checkpoint) {
  if (!listen_published() || console != &socket_backend) return;
  if (at_checkpoint && in_signal_handler()) return;  // a later checkpoint starts it
  if (FILE *out = socket_listen_in_child()) {
    // Records made without the lock write into the old stream: none is
    // left in it once the new one takes its place.
    ring_quiesce();
    __atomic_store_n(&dbg_stream, out, __ATOMIC_RELEASE);
  } else
    console = &none_backend;  // reported on standard error
  publish_listen(false);
}

void console_use_test(const char *input, std::size_t len, FILE *out) {
  chosen = true;
  test_input = input;
  test_len = len;
  test_pos = 0;
  test_out = out;
  console = &test_backend;
  dbg_stream = test_backend.open("");
}

void console_use_stdio() {
  chosen = true;
  console = &stdio_backend;
  dbg_stream = stdio_backend.open("");
}

int read_reply(char *buf, std::size_t size) {
  buf[0] = '\0';
  if (stdin_ended) return line_ended;
  return console_read_line(buf, size);
}

}  // namespace monitor
