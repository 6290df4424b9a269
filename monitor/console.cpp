// console.cpp -- the console: the backends (standard input and output, the
// controlling terminal, a Unix-domain socket, and one for tests), the
// operator's lines put together from their bytes, the DBG_COMMANDS lines run
// before dbg_init's prompt, and the break-in by Ctrl-C or by connecting.
#include "console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "monitor.h"

namespace monitor {

// ===== Descriptors =====

// The monitor's own descriptors are close-on-exec and never 0, 1 or 2, so
// that a host that closed a standard stream does not find the console there.
static int high_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return high;
}

static ssize_t drop_write(void *, const char *, std::size_t n) { return static_cast<ssize_t>(n); }

// A stream that takes everything and keeps nothing: the output of no console.
static FILE *null_stream() {
  cookie_io_functions_t io = {nullptr, drop_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// ===== The screen line =====
// With line editing, the editor must know what the prompt's line shows
// already: output to a terminal goes through a stream that keeps the text
// after its last newline.

static FILE *screen;               // the terminal's stream under dbg_stream, or null
static char screen_tail[256];      // the text after the last newline written there
static std::size_t tail_len;

static ssize_t tracked_write(void *, const char *buf, std::size_t n) {
  std::fwrite(buf, 1, n, screen);
  for (std::size_t i = 0; i < n; i++) {
    if (buf[i] == '\n') tail_len = 0;
    else if (tail_len + 1 < sizeof screen_tail) screen_tail[tail_len++] = buf[i];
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

static const console_backend stdio_backend = {"stdio", stdio_open, stdio_read_byte,
                                              stdio_at_terminal, stdio_terminal_streams};

// ===== The controlling terminal =====
// Opened by the monitor itself, so that the host's standard streams carry
// the host's own data.

static int tty_fd = -1;
static FILE *tty_in, *tty_out;  // streams on it, for the editor
static unsigned char tty_buf[512];
static std::size_t tty_pos, tty_len;

static FILE *tty_open(const char *) {
  if (tty_fd < 0) tty_fd = high_fd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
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

static const console_backend tty_backend = {"tty", tty_open, tty_read_byte, tty_at_terminal,
                                            tty_terminal_streams};

// ===== A Unix-domain socket =====
// A thread of the monitor's own listens at the path.  Of the peers that
// connect, only those of the host's own user are taken, one at a time; the
// one taken is the operator, and its connection is the break-in.  Output goes
// to the operator through a stream whose writes never wait long: a peer that
// does not read is dropped.  With no operator, output is dropped and every
// prompt is GO.

constexpr int write_wait_ms = 5000;  // the longest a write waits for the peer to read

static pthread_mutex_t peer_lock = PTHREAD_MUTEX_INITIALIZER;  // the fields below
static pthread_cond_t peer_closed = PTHREAD_COND_INITIALIZER;  // signalled when it is closed
static int listen_fd = -1;
static int peer_fd = -1;         // the operator's connection; -1: none
static bool peer_gone;           // it failed or hung up, and is to be closed
static bool peer_reading;        // the prompt thread is reading it (closed after)
static std::atomic<bool> peer_present;  // peer_fd >= 0 && !peer_gone, read without the lock
static unsigned peer_serial;     // counts the operators taken
static unsigned served_serial;   // the operator that output goes to and prompts read from
static unsigned char peer_buf[4096];    // input read ahead, for the prompt thread
static std::size_t peer_pos, peer_len;

static char sock_path[sizeof(sockaddr_un::sun_path)];
static pid_t sock_owner;  // the process that made the socket file (a forked child does not remove it)
static ino_t sock_ino;

// Closes the operator's connection now, or marks it to be closed by the
// reader that still uses it.  With peer_lock held.
static void drop_peer() {
  if (peer_fd < 0) return;
  peer_present.store(false);
  if (peer_reading) {
    if (!peer_gone) shutdown(peer_fd, SHUT_RDWR);  // the read ends at once
    peer_gone = true;
    return;
  }
  close(peer_fd);
  peer_fd = -1;
  peer_gone = false;
  pthread_cond_broadcast(&peer_closed);
}

// A prompt belongs to the operator it was opened for: an operator taken
// while a prompt is open is served from the first output after it closes
// (the break-in's stop), and the open prompt, whose operator has gone, ends
// as GO.  With peer_lock held.
static bool serving() {
  if (peer_serial != served_serial && !halt_published()) served_serial = peer_serial;
  return peer_fd >= 0 && !peer_gone && peer_serial == served_serial;
}

static ssize_t peer_write(void *, const char *buf, std::size_t n) {
  if (!peer_present.load()) return static_cast<ssize_t>(n);
  pthread_mutex_lock(&peer_lock);
  std::size_t done = 0;
  while (serving() && done < n) {
    ssize_t k = send(peer_fd, buf + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    pollfd p = {peer_fd, POLLOUT, 0};
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&p, 1, write_wait_ms) > 0 &&
        (p.revents & POLLOUT))
      continue;
    drop_peer();  // gone, or not reading
  }
  pthread_mutex_unlock(&peer_lock);
  return static_cast<ssize_t>(n);  // what the peer did not take is dropped
}

// A byte from the operator; a hang-up when the operator of this prompt has
// gone, also when another has come meanwhile.
static int socket_read_byte() {
  pthread_mutex_lock(&peer_lock);
  if (!serving()) {
    pthread_mutex_unlock(&peer_lock);
    return input_hangup;
  }
  if (peer_pos == peer_len) {
    int fd = peer_fd;
    peer_reading = true;
    pthread_mutex_unlock(&peer_lock);
    ssize_t k;
    do k = read(fd, peer_buf, sizeof peer_buf);
    while (k < 0 && errno == EINTR);
    pthread_mutex_lock(&peer_lock);
    peer_reading = false;
    if (k <= 0 || peer_gone) {
      peer_gone = false;  // closed now, by drop_peer
      drop_peer();
      pthread_mutex_unlock(&peer_lock);
      return input_hangup;
    }
    peer_pos = 0;
    peer_len = static_cast<std::size_t>(k);
  }
  int c = peer_buf[peer_pos++];
  pthread_mutex_unlock(&peer_lock);
  return c;
}

// True when the operator's connection has been hung up; with peer_lock held.
static bool peer_hung_up() {
  if (peer_fd < 0 || peer_gone) return true;
  pollfd p = {peer_fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Takes a new connection: the operator's, when it is the host's own user and
// no other operator is there.
static void take_peer(int fd) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.uid != geteuid()) {
    close(fd);
    return;
  }
  pthread_mutex_lock(&peer_lock);
  // An operator who has left is closed here when the host ran meanwhile, or
  // by the prompt, whose read ends now; the new one need not be turned away.
  timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 1;
  while (peer_fd >= 0 && peer_hung_up()) {
    if (!peer_reading) {
      drop_peer();
      break;
    }
    if (pthread_cond_timedwait(&peer_closed, &peer_lock, &limit) != 0) break;
  }
  if (peer_fd >= 0) {
    pthread_mutex_unlock(&peer_lock);
    static const char busy[] = "\nConsole busy\n";
    send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
    return;
  }
  peer_fd = fd;
  peer_serial++;
  peer_gone = false;
  peer_pos = peer_len = 0;
  peer_present.store(true);
  serving();  // from now on, unless a prompt is open
  pthread_mutex_unlock(&peer_lock);
  publish_break(true);  // the next checkpoint stops, also after a prompt open now
}

static void *listen_loop(void *) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        poll(nullptr, 0, 100);  // out of descriptors: try again shortly
      continue;
    }
    fd = high_fd(fd);
    if (fd >= 0) take_peer(fd);
  }
  return nullptr;
}

static void remove_socket() {
  struct stat st;
  if (getpid() == sock_owner && lstat(sock_path, &st) == 0 && st.st_ino == sock_ino)
    unlink(sock_path);
}

// True when something listens at path: a connection is taken there.
static bool socket_alive(const sockaddr_un &addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool alive = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ||
               errno != ECONNREFUSED;
  close(fd);
  return alive;
}

// Makes the listening socket at path with mode 0600 before anyone can reach
// it: bound in a private folder (mode 0700) beside path, then renamed into
// place, which also replaces a stale socket file.  -1 on failure.
static int make_socket(const char *path) {
  const char *slash = std::strrchr(path, '/');
  std::size_t dir_len = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
  char dir[sizeof sock_path], tmp[sizeof sock_path + 4];
  if (dir_len + 12 >= sizeof dir) return -1;  // dir/.dbgXXXXXX/s must fit an address
  std::memcpy(dir, path, dir_len);
  std::strcpy(dir + dir_len, ".dbgXXXXXX");
  if (!mkdtemp(dir)) return -1;
  std::snprintf(tmp, sizeof tmp, "%s/s", dir);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp, std::strlen(tmp) + 1);
  int fd = high_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            chmod(tmp, 0600) == 0 && listen(fd, 8) == 0 && rename(tmp, path) == 0;
  if (!ok) {
    if (fd >= 0) close(fd);
    unlink(tmp);
    fd = -1;
  }
  rmdir(dir);
  return fd;
}

static FILE *socket_open(const char *path) {
  if (listen_fd >= 0) return null_stream();  // not reached: the console is chosen once
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  struct stat st;
  if (!*path || std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "monitor: cannot listen at %s\n", path);
    return nullptr;
  }
  std::strcpy(addr.sun_path, path);
  if (lstat(path, &st) == 0 && (!S_ISSOCK(st.st_mode) || socket_alive(addr))) {
    std::fprintf(stderr, "monitor: console %s in use\n", path);
    return nullptr;
  }
  listen_fd = make_socket(path);
  if (listen_fd < 0) {
    std::fprintf(stderr, "monitor: cannot listen at %s\n", path);
    return nullptr;
  }
  std::strcpy(sock_path, path);
  sock_owner = getpid();
  sock_ino = lstat(path, &st) == 0 ? st.st_ino : 0;
  std::atexit(remove_socket);

  cookie_io_functions_t io = {nullptr, peer_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (f) setvbuf(f, nullptr, _IONBF, 0);  // nothing kept for an operator who connects later
  return f;
}

// Starts the listener, once the settings are published: a connection
// before that waits in the socket's queue.
static void start_listener() {
  static bool started;
  if (listen_fd < 0 || started) return;
  started = true;
  // The listener takes no signal meant for the host's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool ok = pthread_create(&t, &attr, listen_loop, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ok) pthread_setname_np(t, "dbg-console");
}

static bool socket_at_terminal() { return false; }
static bool no_terminal_streams(FILE **, FILE **) { return false; }

static const console_backend socket_backend = {"unix", socket_open, socket_read_byte,
                                               socket_at_terminal, no_terminal_streams};

// ===== No console =====

static FILE *none_open(const char *) { return null_stream(); }
static int none_read_byte() { return input_hangup; }
static bool none_at_terminal() { return false; }

static const console_backend none_backend = {"none", none_open, none_read_byte,
                                             none_at_terminal, no_terminal_streams};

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

static const console_backend test_backend = {"test", test_open, test_read_byte,
                                             test_at_terminal, no_terminal_streams};

// ===== Choosing the console =====

static const console_backend *console = &stdio_backend;
static bool chosen;

// Ctrl-C while the host runs: the next checkpoint stops.  A second one before
// any checkpoint has stopped ends the program, as Ctrl-C does without the
// monitor.  At an open prompt it does nothing (the terminal drops the line).
static void on_interrupt(int) {
  int saved = errno;
  if (publish_break(false) == break_pending) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);  // delivered when the handler returns
  }
  errno = saved;
}

// Installs the break-in by Ctrl-C, when the host has no handler of its own.
static void install_interrupt() {
  struct sigaction old;
  if (sigaction(SIGINT, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the host's own system calls go on
  sigaction(SIGINT, &sa, nullptr);
}

static void choose_console() {
  const char *value = std::getenv("DBG_CONSOLE");
  const console_backend *want = &stdio_backend;
  const char *arg = "";
  if (!value || !*value || std::strcmp(value, "stdio") == 0) {
    want = &stdio_backend;
  } else if (std::strcmp(value, "tty") == 0) {
    want = &tty_backend;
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
  if (console->at_terminal()) install_interrupt();
  // The editor is loaded now, at dbg_init, before a prompt holds any thread.
  if (console->at_terminal() && line_editing_built() && editing_terminal()) line_editing_load();
}

// ===== DBG_COMMANDS =====
// Operator lines that run before dbg_init's prompt, as if typed there: the
// variable's text, its lines separated by ';' or newlines, or "@FILE", the
// lines of that file.  Each is echoed after the prompt, so that the
// transcript reads as a typed session does.  Lines left after one that
// resumes the program stay for the prompts that follow, as typed-ahead
// input does.

static char *script;             // the variable's text; null when none is left
static std::size_t script_pos;
static FILE *script_file;        // the @FILE being read, or null

static void end_script() {
  std::free(script);
  script = nullptr;
  if (script_file) std::fclose(script_file);
  script_file = nullptr;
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
  int fd = high_fd(open(value + 1, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) script_file = fdopen(fd, "r");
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
  int c = std::getc(script_file);
  return c == EOF ? input_ended : c;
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
      if (n + 1 < size) buf[n++] = '\r';
      else too_long = true;
    }
    cr = c == '\r';
    if (cr) continue;
    if (n + 1 < size)
      buf[n++] = static_cast<char>(c);
    else
      too_long = true;
  }
  if (cr && c < 0) {  // a CR at the very end of input stays
    if (n + 1 < size) buf[n++] = '\r';
    else too_long = true;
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
  if (screen) std::fflush(screen);
}

int console_read_line(char *buf, std::size_t size) {
  flush_output();
  int end;
  if (script || script_file) {
    int line = assemble_line(buf, size, script_byte, &end);
    if (end < 0) end_script();
    if (line != line_ended) {
      std::fputs(buf, dbg_stream);  // the echo of the scripted line
      flush_output();
      return line;
    }
  }
  FILE *in, *out;
  if (screen && editing_terminal() && console->terminal_streams(&in, &out)) {
    screen_tail[tail_len] = '\0';
    int line = edit_line(in, out, screen_tail, buf, size);
    if (line >= 0) {
      tail_len = 0;
      return line;  // line_ended (Ctrl-D) is GO for this prompt alone
    }
  }
  int line = assemble_line(buf, size, console->read_byte, &end);
  if (end == input_hangup) {
    buf[0] = '\0';  // a line cut off by a hang-up is not run
    return line_ended;
  }
  if (line == line_ended) dbg_input_ended = true;
  return line;
}

void console_start() {
  if (!chosen) {
    chosen = true;
    choose_console();
  } else if (console == &stdio_backend) {
    dbg_stream = stdio_stream;
  }
}

void console_ready() {
  start_listener();
  arm_script();
}

const char *console_name() { return console->name; }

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
  dbg_stream = stdio_open("");
}

}  // namespace monitor
