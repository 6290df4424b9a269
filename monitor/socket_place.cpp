// SPDX-License-Identifier: MIT
// socket_place.cpp -- the folder of a user's socket consoles, the names of
// the sockets in it, and the addresses that mark a request connection.
#include "socket_place.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace monitor {

// ===== The folder =====

int socket_folder(char *buf, std::size_t size, bool make) {
  // The runtime folder of another user (a worker that changed its user
  // after the fork, a program run by su or sudo) is not this user's.
  const char *run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  bool own_run = run && run[0] == '/' && stat(run, &st) == 0 && S_ISDIR(st.st_mode) &&
                 st.st_uid == geteuid();
  int n = own_run
              ? std::snprintf(buf, size, "%s/monitor", run)
              : std::snprintf(buf, size, "/tmp/monitor-%u", static_cast<unsigned>(geteuid()));
  if (n < 0 || static_cast<std::size_t>(n) >= size) return ENAMETOOLONG;
  if (make && mkdir(buf, 0700) != 0 && errno != EEXIST) return errno;
  if (lstat(buf, &st) != 0) return errno;
  // Anybody who could write here could put a socket of theirs in our place.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
  return 0;
}

bool socket_path_of(const char *folder, long pid, char *buf, std::size_t size) {
  int n = std::snprintf(buf, size, "%s/%ld.sock", folder, pid);
  return n >= 0 && static_cast<std::size_t>(n) < size &&
         static_cast<std::size_t>(n) < sizeof(sockaddr_un::sun_path);
}

long socket_name_pid(const char *name) {
  long pid = 0;
  const char *p = name;
  for (; *p >= '0' && *p <= '9'; p++) {
    pid = pid * 10 + (*p - '0');
    if (pid > 1L << 30) return 0;
  }
  if (p == name || *name == '0' || std::strcmp(p, ".sock") != 0) return 0;
  return pid;
}

// ===== Requests =====

bool is_request_address(const sockaddr_un &addr, socklen_t len) {
  constexpr std::size_t prefix_len = sizeof request_prefix - 1;
  std::size_t at = offsetof(sockaddr_un, sun_path);
  return len >= at + 1 + prefix_len && addr.sun_path[0] == '\0' &&
         std::memcmp(addr.sun_path + 1, request_prefix, prefix_len) == 0;
}

int request_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The address is the client's own: its process and a random word, made
  // again if somebody holds that one already.
  for (int attempt = 0; attempt < 16; attempt++) {
    unsigned word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) != sizeof word)
      word = static_cast<unsigned>(attempt) * 2654435761u ^ static_cast<unsigned>(getpid());
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "%s%ld:%08x", request_prefix,
                          static_cast<long>(getpid()), word);
    if (n < 0) break;
    socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) return fd;
    if (errno != EADDRINUSE) break;
  }
  close(fd);
  return -1;
}

}  // namespace monitor
