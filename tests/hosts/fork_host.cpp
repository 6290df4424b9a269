// SPDX-License-Identifier: MIT
// fork_host.cpp -- a host that forks and cancels threads around the
// monitor, for the end-to-end tests of fork_test.cpp.  Its first argument
// picks the case:
//   storm   8 threads record, and one more attaches and detaches a table
//           of call sites again and again (as loading and unloading a shared
//           object with checkpoints does), while the main thread forks 200
//           times; each child attaches a table of its own, passes one
//           checkpoint and _exits.  Writes "\nforks N hung H failed F" at
//           the end.
//   prompt  a thread "holder" stops at "hold"; once the file "fork" exists
//           the main thread forks, the child passes "child" and _exits, and
//           the note "forked" says whether it was gone within 1 s.
//   socket  passes "tick" until the file "fork" exists, then forks: the child
//           passes "child", notes "returned", waits for the file "release"
//           and exits; the parent notes "forked" (the child's pid) and
//           "reaped" (its status), then passes "after".
//   cancel  a thread "holder" stops at "hold"; once the file "victim" exists
//           a thread "victim" comes to "wait"; once the file "cancel" exists
//           the main thread cancels the victim, notes "sent" and joins it,
//           then 4 threads pass "more".
// A note is a file of that name in the current folder, written whole.
#include <monitor/dbg.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static std::atomic<bool> stop_workers;

static long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void pause_ms(int ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Writes a note: into a new file, renamed into place, so that a reader
// finds it whole or not at all.
static void note(const char *name, const char *text) {
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, ".%s.tmp", name);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text, std::strlen(text));
  close(fd);
  if (n >= 0) rename(tmp, name);
}

// Waits until the file exists; false after a minute (a hang of the test's own).
static bool wait_file(const char *name) {
  for (long end = now_ms() + 60000; now_ms() < end; pause_ms(1))
    if (access(name, F_OK) == 0) return true;
  return false;
}

// Waits for the child at most timeout_ms: its status, or -1 when it was
// still there (then it is killed).
static int reap(pid_t pid, long timeout_ms) {
  int st = 0;
  for (long end = now_ms() + timeout_ms;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (now_ms() > end) break;
    usleep(200);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

static void *recorder(void *arg) {
  int t = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  for (long i = 0; !stop_workers.load(); i++) dbg("rec", 0, "t%d i%ld", t, i);
  return nullptr;
}

// A table of sites with no site in it: what an object's constructor and
// destructor hand to the monitor (<monitor/dbg.h>).
static dbg_site *no_sites[1];

static void *loader(void *) {
  static dbg_site_object object;
  while (!stop_workers.load()) {
    dbg_sites_attach(&object, no_sites, no_sites + 1);
    dbg_sites_detach(&object);
  }
  return nullptr;
}

static int storm() {
  constexpr int threads = 8, forks = 200;
  pthread_t ids[threads + 1];
  for (int t = 0; t < threads; t++)
    pthread_create(&ids[t], nullptr, recorder, reinterpret_cast<void *>(static_cast<std::intptr_t>(t)));
  pthread_create(&ids[threads], nullptr, loader, nullptr);
  int hung = 0, failed = 0;
  for (int i = 0; i < forks; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      static dbg_site_object own;
      dbg_sites_attach(&own, no_sites, no_sites + 1);
      dbg("child", 0, "%d", i);
      _exit(0);
    }
    int status = reap(pid, 1000);
    if (status < 0) hung++;
    else if (status != 0) failed++;
  }
  stop_workers = true;
  for (int t = 0; t <= threads; t++) pthread_join(ids[t], nullptr);
  std::printf("\nforks %d hung %d failed %d", forks, hung, failed);
  return 0;
}

static void *holder(void *) {
  pthread_setname_np(pthread_self(), "holder");
  dbg("hold", 0, nullptr);
  return nullptr;
}

static int fork_at_prompt() {
  pthread_t h;
  pthread_create(&h, nullptr, holder, nullptr);
  if (!wait_file("fork")) return 3;
  // Standard output alone: fflush(NULL) would wait for the lock of standard
  // input, which the prompt's read holds.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dbg("child", 0, "in the child");
    std::fflush(stdout);
    _exit(0);
  }
  int status = reap(pid, 1000);
  char text[64];
  if (status < 0) std::snprintf(text, sizeof text, "child hung");
  else std::snprintf(text, sizeof text, "child gone, status %d", status);
  note("forked", text);
  pthread_join(h, nullptr);
  std::printf("\ndone");
  return 0;
}

static int fork_with_socket() {
  for (long i = 0; access("fork", F_OK) != 0; i++) {
    dbg("tick", 1, "tick %ld", i);
    pause_ms(1);
  }
  std::fflush(stdout);
  pid_t pid = fork();
  char text[64];
  if (pid == 0) {
    dbg("child", 0, "pid %d", static_cast<int>(getpid()));
    std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    note("returned", text);
    wait_file("release");
    std::exit(0);  // the exit handlers run, as in a child that ends normally
  }
  std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
  note("forked", text);
  int st = 0;
  waitpid(pid, &st, 0);
  std::snprintf(text, sizeof text, "%d", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  note("reaped", text);
  dbg("after", 1, nullptr);
  return 0;
}

static void *victim(void *) {
  pthread_setname_np(pthread_self(), "victim");
  dbg("wait", 0, nullptr);
  pthread_testcancel();  // the cancel acts here, after the prompt has closed
  std::printf("\nvictim not cancelled");
  return nullptr;
}

static void *more(void *arg) {
  char name[16];
  std::snprintf(name, sizeof name, "more%d", static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
  pthread_setname_np(pthread_self(), name);
  dbg("more", 0, nullptr);
  return nullptr;
}

static int cancel_waiting() {
  pthread_t h, v;
  pthread_create(&h, nullptr, holder, nullptr);
  if (!wait_file("victim")) return 3;
  pthread_create(&v, nullptr, victim, nullptr);
  if (!wait_file("cancel")) return 3;
  pthread_cancel(v);
  note("sent", "sent");
  void *result = nullptr;
  pthread_join(v, &result);
  std::printf(result == PTHREAD_CANCELED ? "\nvictim cancelled" : "\nvictim ended");
  pthread_join(h, nullptr);
  pthread_t m[4];
  for (int i = 0; i < 4; i++)
    pthread_create(&m[i], nullptr, more, reinterpret_cast<void *>(static_cast<std::intptr_t>(i)));
  for (int i = 0; i < 4; i++) pthread_join(m[i], nullptr);
  std::printf("\ndone");
  return 0;
}

int main() {
  const char *which = std::getenv("FORK_HOST_CASE");
  if (!which) which = "";
  dbg_init();
  if (std::strcmp(which, "storm") == 0) return storm();
  if (std::strcmp(which, "prompt") == 0) return fork_at_prompt();
  if (std::strcmp(which, "socket") == 0) return fork_with_socket();
  if (std::strcmp(which, "cancel") == 0) return cancel_waiting();
  std::fprintf(stderr, "usage: FORK_HOST_CASE=storm|prompt|socket|cancel fork_host\n");
  return 2;
}
