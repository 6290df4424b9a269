// SPDX-License-Identifier: MIT
// client.cpp -- reaching a program's socket console from monitor-console:
// the socket a target names, an operator's connection, and one request.
#include "client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket_place.h"

namespace monitor {

long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

bool write_all(int fd, const char *buf, std::size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, buf, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buf += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

static bool all_digits(const char *s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

bool target_path(const char *target, char (&path)[path_max], char *why, std::size_t why_size) {
  if (!all_digits(target)) {
    if (std::strlen(target) >= sizeof path) {
      std::snprintf(why, why_size, "path too long");
      return false;
    }
    std::strcpy(path, target);
    return true;
  }
  char folder[path_max];
  int error = socket_folder(folder, sizeof folder, false);
  if (error != 0) {
    std::snprintf(why, why_size, "%s: %s", folder,
                  error == EPERM ? "not a folder of yours alone" : std::strerror(error));
    return false;
  }
  if (!socket_path_of(folder, std::strtol(target, nullptr, 10), path, sizeof path)) {
    std::snprintf(why, why_size, "path too long");
    return false;
  }
  return true;
}

static sockaddr_un address_of(const char *path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  return addr;
}

int connect_operator(const char *path) {
  sockaddr_un addr = address_of(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool peer_of(int fd, pid_t *pid, uid_t *uid) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  *pid = cred.pid;
  *uid = cred.uid;
  return true;
}

bool ask(const char *path, const char *request, char *answer, std::size_t size, int timeout_ms) {
  long end = now_ms() + timeout_ms;
  int fd = request_socket();
  if (fd < 0) return false;
  sockaddr_un addr = address_of(path);
  char line[request_max];
  int n = std::snprintf(line, sizeof line, "%s\n", request);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && n > 0 &&
            send(fd, line, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  std::size_t got = 0;
  while (ok) {
    long left = end - now_ms();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      ok = false;
      break;
    }
    ssize_t k = recv(fd, answer + got, size - 1 - got, 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(k);
    answer[got] = '\0';
    if (char *nl = std::strchr(answer, '\n')) {
      *nl = '\0';
      break;
    }
    if (got + 1 == size) ok = false;
  }
  close(fd);
  if (!ok && size) answer[0] = '\0';
  return ok;
}

}  // namespace monitor
