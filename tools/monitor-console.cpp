// monitor-console.cpp -- the client of a socket console (DBG_CONSOLE=unix:PATH):
// connects to PATH, sends the lines typed on standard input and shows what
// the monitor writes back, until the monitor closes the connection.  At a
// terminal the lines are edited as at the monitor's own prompt (line editing,
// history and completion, when the monitor is built with libedit).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "cmdwords.h"
#include "lineedit.h"

using namespace monitor;

static int write_all(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, buf, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    buf += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

// ===== Plain lines =====

// Copies standard input to the monitor and the monitor's output to standard
// output.  The end of input: the monitor takes it as GO, answers what is
// left and hangs up.
static int plain_session(int sock) {
  struct pollfd p[2] = {{sock, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  int watching_input = 1;
  char buf[4096];
  for (;;) {
    if (poll(p, watching_input ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[0].revents) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // the monitor closed the connection
      if (write_all(STDOUT_FILENO, buf, static_cast<size_t>(n)) != 0) return 1;
    }
    if (watching_input && p[1].revents) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        shutdown(sock, SHUT_WR);
        watching_input = 0;
      } else if (write_all(sock, buf, static_cast<size_t>(n)) != 0) {
        return 0;
      }
    }
  }
}

// ===== Edited lines =====
// Between lines the terminal is in a mode without line buffering and echo,
// so that the first key of a line is seen at once; the editor then takes
// the line.  What the monitor writes meanwhile is shown as it comes; the
// text after its last newline is the prompt that the editor shows again.

static struct termios saved_modes;

static void restore_modes() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes); }

static void on_signal(int sig) {
  restore_modes();
  signal(sig, SIG_DFL);
  raise(sig);
}

static int edited_session(int sock) {
  if (tcgetattr(STDIN_FILENO, &saved_modes) != 0) return plain_session(sock);
  atexit(restore_modes);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  struct termios waiting = saved_modes;
  waiting.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  waiting.c_cc[VMIN] = 1;
  waiting.c_cc[VTIME] = 0;

  char tail[256] = "";  // the monitor's output after its last newline
  size_t tail_len = 0;
  char buf[4096];
  for (;;) {
    struct pollfd p[2] = {{sock, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[0].revents) {
      ssize_t n = read(sock, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      // The mode for the next key before the prompt is seen.
      tcsetattr(STDIN_FILENO, TCSANOW, &waiting);
      if (write_all(STDOUT_FILENO, buf, static_cast<size_t>(n)) != 0) return 1;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == '\n') tail_len = 0;
        else if (tail_len + 1 < sizeof tail) tail[tail_len++] = buf[i];
      }
      tail[tail_len] = '\0';
      continue;
    }
    if (!p[1].revents) continue;
    char line[128];
    int got = edit_line(stdin, stdout, tail, line, sizeof line);
    if (got == line_ended) {  // Ctrl-D on an empty line: hang up, which is GO
      shutdown(sock, SHUT_WR);
      restore_modes();
      return plain_session(sock);
    }
    tail_len = 0;
    tail[0] = '\0';
    size_t len = strlen(line);
    line[len] = '\n';
    if (write_all(sock, line, len + 1) != 0) return 0;
  }
}

int main(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '-') {
    fprintf(stderr, "usage: monitor-console PATH\n");
    return 2;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) {
    fprintf(stderr, "monitor-console: %s: path too long\n", argv[1]);
    return 1;
  }
  strcpy(addr.sun_path, argv[1]);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "monitor-console: cannot connect to %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const char *term = getenv("TERM");
  bool editing = line_editing_built() && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && term &&
                 *term && strcmp(term, "dumb") != 0 && line_editing_load();
  if (editing) edit_set_completion(complete_command_line);  // command words and file names
  return editing ? edited_session(sock) : plain_session(sock);
}
