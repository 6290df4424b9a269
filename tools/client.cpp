// SPDX-License-Identifier: MIT
// client.cpp -- reaching a program's socket console from monitor-console:
// the socket a target names, an operator's connection, and one request.
#include "client.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket_place.h"

namespace monitor {

// Turns a target, either a path or a process id, into a socket path, connects to it, and hands
// back an open descriptor or trades one request for one line of answer. target_path takes a path
// as it stands and looks a process id up in the per-user folders that user_folders gathers. The
// connecting functions return a descriptor that the caller then owns, and close it themselves on
// failure. For root, listener_checked compares the connected peer with the socket's folder and
// name, and printable masks control bytes. Time limits are end points on the monotonic clock, so
// setting the wall clock does not move them.
long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

// A short write advances buf and goes round again. EAGAIN counts as failure, so fd should be a
// blocking one; on false, part of the data may already have gone out.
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

// An empty string is not a number: target_path then takes it as a path, and uid_of_name gives -1.
static bool all_digits(const char *s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// A target of digits alone is a process id, so a socket file named 123 in the current directory
// has to be given as ./123.
bool target_path(const char *target, char (&path)[path_max], char *why, std::size_t why_size) {
  if (!all_digits(target)) {
    if (std::strlen(target) >= sizeof path) {
      std::snprintf(why, why_size, "path too long");
      return false;
    }
    std::strcpy(path, target);
    return true;
  }
  long pid = std::strtol(target, nullptr, 10);
  if (as_root()) {  // root's own folder first, then the first other user's that has it
    // Static keeps 256 entries off the stack; the list is refilled at each lookup, so two calls
    // must not overlap.
    static user_folder folders[256];
    int error, n = user_folders(folders, 256, true, &error);
    for (int i = 0; i < n; i++) {
      struct stat st;
      if (socket_path_of(folders[i].path, pid, path, sizeof path) && lstat(path, &st) == 0 &&
          S_ISSOCK(st.st_mode))
        return true;
    }
  }
  // Reached by ordinary users, and by root when no listed folder holds the socket. Here the path
  // is built without testing that the socket exists, so a missing program shows up later, when
  // connecting fails.
  char folder[path_max];
  int error = socket_folder(folder, sizeof folder, false);
  if (error != 0) {
    std::snprintf(why, why_size, "%s: %s", folder,
                  error == EPERM ? "not a folder of yours alone" : std::strerror(error));
    return false;
  }
  if (!socket_path_of(folder, pid, path, sizeof path)) {
    std::snprintf(why, why_size, "path too long");
    return false;
  }
  return true;
}

// ===== Other users' programs =====

bool as_root() { return geteuid() == 0; }

// A folder of user uid's alone: a real folder, theirs, closed to others.
static bool folder_of(const char *path, uid_t uid) {
  // lstat does not follow a symbolic link, so a link to a suitable folder is turned down. Mode
  // 0700 passes; 0750 fails, since 0750 & 077 is 050.
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

// The user id that a name of digits stands for ("1000"), or -1.
static long uid_of_name(const char *name) {
  // Nine digits at most keep the value within long and uid_t: 999999999 is the largest accepted,
  // and 4294967295, which is uid_t's -1, is refused by its length.
  if (!all_digits(name) || std::strlen(name) > 9) return -1;
  return std::strtol(name, nullptr, 10);
}

// Returns the new count, or n unchanged when the folder is skipped: no valid uid, list full, path
// too long, not that user's alone, or already listed.
static int add_folder(user_folder *out, int n, int max, const char *path, long uid) {
  if (uid < 0 || n == max || std::strlen(path) >= sizeof out[0].path) return n;
  if (!folder_of(path, static_cast<uid_t>(uid))) return n;
  for (int i = 0; i < n; i++)
    if (std::strcmp(out[i].path, path) == 0) return n;
  std::strcpy(out[n].path, path);
  out[n].uid = static_cast<uid_t>(uid);
  return n + 1;
}

int user_folders(user_folder *out, int max, bool others, int *own_error) {
  int n = 0;
  char own[path_max];
  *own_error = socket_folder(own, sizeof own, false);
  // The caller's own folder goes first, so a search in list order prefers it. When it cannot be
  // had, own_error says why and the other users' folders can still be listed.
  if (*own_error == 0 && max > 0) {
    std::strcpy(out[0].path, own);
    out[0].uid = geteuid();
    n = 1;
  }
  if (!others) return n;
  // /tmp/monitor-UID, the folder of a user without a runtime folder of their
  // own, and /run/user/UID/monitor, in the runtime folder that a login gives.
  if (DIR *tmp = opendir("/tmp")) {
    while (dirent *e = readdir(tmp)) {
      if (std::strncmp(e->d_name, "monitor-", 8) != 0) continue;
      long uid = uid_of_name(e->d_name + 8);
      if (uid == static_cast<long>(geteuid())) continue;  // root's own is its folder alone
      char path[path_max];
      // The path is rebuilt from the number, not from the entry's name: monitor-01000 and
      // monitor-1000 both give /tmp/monitor-1000, and add_folder drops the second.
      std::snprintf(path, sizeof path, "/tmp/monitor-%ld", uid);
      n = add_folder(out, n, max, path, uid);
    }
    closedir(tmp);
  }
  if (DIR *run = opendir("/run/user")) {
    while (dirent *e = readdir(run)) {
      long uid = uid_of_name(e->d_name);
      if (uid < 0 || uid == static_cast<long>(geteuid())) continue;
      char path[path_max];
      std::snprintf(path, sizeof path, "/run/user/%ld/monitor", uid);
      n = add_folder(out, n, max, path, uid);
    }
    closedir(run);
  }
  return n;
}

bool listener_checked(int fd, const char *path, char *why, std::size_t why_size) {
  if (!as_root()) return true;
  pid_t pid;
  uid_t uid;
  if (!peer_of(fd, &pid, &uid)) {
    std::snprintf(why, why_size, "refused: the listener is unknown");
    return false;
  }
  char folder[path_max];
  std::snprintf(folder, sizeof folder, "%s", path);
  char *slash = std::strrchr(folder, '/');
  const char *name = slash ? slash + 1 : folder;
  // Taken before the path is cut, because name points into folder: for a socket directly under /
  // the cut overwrites the name's first character. A bare file name has no slash, and its folder
  // becomes the current one.
  long named = socket_name_pid(name);
  if (slash == folder)
    folder[1] = '\0';
  else if (slash)
    *slash = '\0';
  else
    std::strcpy(folder, ".");
  struct stat st;
  if (stat(folder, &st) != 0 || st.st_uid != uid) {
    std::snprintf(why, why_size, "refused: the listener, of user %u, does not own the folder",
                  static_cast<unsigned>(uid));
    return false;
  }
  // A name that yields 0 carries no process id to compare, so the folder's owner is then the sole
  // test.
  if (named != 0 && named != static_cast<long>(pid)) {
    std::snprintf(why, why_size, "refused: the listener is process %ld, not the socket's",
                  static_cast<long>(pid));
    return false;
  }
  return true;
}

// Works in place and keeps the length. Escape and carriage return become ?, while bytes from 128
// up pass, so UTF-8 text stays whole.
void printable(char *buf, std::size_t n) {
  if (!as_root()) return;
  for (std::size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if ((c < ' ' && c != '\n' && c != '\t') || c == 127) buf[i] = '?';
  }
}

bool program_name(long pid, char *buf, std::size_t size) {
  char link[64], exe[256];
  std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
  // readlink adds no terminator; the byte held back leaves room for it.
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n <= 0) {
    std::snprintf(buf, size, "?");
    return false;
  }
  exe[n] = '\0';
  static const char deleted[] = " (deleted)";  // the file was replaced since it started
  // For "/usr/bin/app (deleted)" len is 22 and d is 10, so the cut at 12 leaves /usr/bin/app, and
  // the name given is app.
  std::size_t len = static_cast<std::size_t>(n), d = sizeof deleted - 1;
  if (len > d && std::strcmp(exe + len - d, deleted) == 0) exe[len - d] = '\0';
  const char *slash = std::strrchr(exe, '/');
  std::snprintf(buf, size, "%s", slash ? slash + 1 : exe);
  // One word of printable characters, as the monitor's status gives it.
  for (char *c = buf; *c; c++)
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 127) *c = '?';
  if (!*buf) std::snprintf(buf, size, "?");
  return true;
}

void user_name(uid_t uid, char *buf, std::size_t size) {
  passwd pw, *found = nullptr;
  char text[1024];
  // A user without an entry gives 0 with found null, hence both tests; the number then stands in
  // for the name. The name lies in text, so it is copied out before returning.
  if (getpwuid_r(uid, &pw, text, sizeof text, &found) == 0 && found && found->pw_name[0])
    std::snprintf(buf, size, "%s", found->pw_name);
  else
    std::snprintf(buf, size, "%u", static_cast<unsigned>(uid));
  for (char *c = buf; *c; c++)
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 127) *c = '?';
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
    // close may change errno, and the caller needs the reason that connect failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// On a connected client socket these are the credentials the listener had when it called listen,
// not those of whichever process answers later.
bool peer_of(int fd, pid_t *pid, uid_t *uid) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  *pid = cred.pid;
  *uid = cred.uid;
  return true;
}

int send_request(const char *path, const char *request) {
  int fd = request_socket();
  if (fd < 0) return -1;
  sockaddr_un addr = address_of(path);
  char line[request_max];
  int n = std::snprintf(line, sizeof line, "%s\n", request);
  // MSG_NOSIGNAL makes a peer that has already closed an EPIPE error here instead of a SIGPIPE
  // that would end the program.
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      send(fd, line, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int connect_nonstop(const char *path, bool quiet, int timeout_ms) {
  long end = now_ms() + timeout_ms;
  int fd = send_request(path, quiet ? request_nonstop_quiet : request_nonstop);
  if (fd < 0) return -1;
  // The first bytes tell the session from the busy notice and from the
  // answer of a monitor that has no such sessions; they are left unread.
  static const char running[] = "\nRUNNING", busy[] = "\nConsole busy";
  char head[16];
  for (;;) {
    // Worked out anew in each round, so interruptions and partial arrivals do not stretch the
    // total wait past timeout_ms.
    long left = end - now_ms();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      close(fd);
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t k = recv(fd, head, sizeof head, MSG_PEEK);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::size_t got = k > 0 ? static_cast<std::size_t>(k) : 0;
    bool whole = k <= 0;  // the monitor has closed the connection
    if (got >= sizeof running - 1 && std::memcmp(head, running, sizeof running - 1) == 0) break;
    // The busy notice is 13 bytes, so with fewer the answer stays open unless the connection has
    // ended. A connection closed without a byte gives nonstop_unknown.
    if (got >= sizeof busy - 1 || whole) {
      bool is_busy = got >= sizeof busy - 1 && std::memcmp(head, busy, sizeof busy - 1) == 0;
      close(fd);
      return is_busy ? nonstop_busy : nonstop_unknown;
    }
    // What has come so far must begin one of the two texts: "\nCon" may still become the busy
    // notice, while "\nX" fits neither and is settled at once.
    if (std::memcmp(head, running, got) != 0 && std::memcmp(head, busy, got) != 0) {
      close(fd);
      return nonstop_unknown;
    }
    // Not enough yet to tell: wait for more.
    timespec nap = {0, 1000000};
    // Peeked bytes stay queued, so poll returns at once while they are there; without this 1 ms
    // pause the loop would spin until more came.
    nanosleep(&nap, nullptr);
  }
  // The request socket's non-blocking mode is cleared for the session, whose first read will still
  // find the peeked "\nRUNNING".
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// True means one whole line arrived, stored without its newline; anything received after it is
// dropped with the connection. On failure answer is the empty string, not a partial line.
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
    // One byte of answer is held back for the terminator that strchr relies on.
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
    // Full without a newline is a failure: with size 8, seven bytes and no newline end the loop.
    if (got + 1 == size) ok = false;
  }
  close(fd);
  if (!ok && size) answer[0] = '\0';
  return ok;
}

}  // namespace monitor
