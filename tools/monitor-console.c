/* monitor-console.c -- the client of a socket console (DBG_CONSOLE=unix:PATH):
   connects to PATH, sends the lines typed on standard input and shows what
   the monitor writes back, until the monitor closes the connection. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int write_all(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, buf, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    buf += k;
    n -= (size_t)k;
  }
  return 0;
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
  if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
    fprintf(stderr, "monitor-console: cannot connect to %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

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
      if (n <= 0) break; /* the monitor closed the connection */
      if (write_all(STDOUT_FILENO, buf, (size_t)n) != 0) return 1;
    }
    if (watching_input && p[1].revents) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        /* End of input: the monitor takes it as GO, answers what is left
           and closes. */
        shutdown(sock, SHUT_WR);
        watching_input = 0;
      } else if (write_all(sock, buf, (size_t)n) != 0) {
        break;
      }
    }
  }
  return 0;
}
