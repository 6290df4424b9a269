// SPDX-License-Identifier: MIT
// prefork_host.cpp -- the processes of a forking server around a monitor
// with its socket console at the known place, for fork_console_test.cpp.
// Its first argument picks the case; notes are files of the current folder,
// written whole, and every process ends once the file "stop" exists.
//   prefork  forks 3 workers; each notes "workerI" (its pid) and passes
//            "work" every 2 ms; the master notes "master" and passes
//            "master"; the master reaps its workers, then ends.
//   daemon   forks; the parent notes "daemon" (the child's pid) and exits;
//            the child starts a session of its own and passes "serve".
//   handler  forks; the child's first checkpoint, "in_handler", is in a
//            SIGUSR1 handler; it notes "handled", waits for the file "go",
//            passes "after", notes "passed" and waits with no checkpoint.
//   init     passes "rec" (text p1), forks: the child calls dbg_init,
//            notes "child" (its pid), waits for the file "go" with no
//            checkpoint, passes "rec" (c1) and notes "done"; the parent
//            passes "rec" (p2) once the note "done" is there.
//   nobody   forks; the child, the worker, notes "worker", becomes the
//            user nobody and passes "work"; the master passes "master".
#include <monitor/dbg.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void pause_ms(int ms) {
  timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

static void note(const char *name, long value) {
  char tmp[64], text[32];
  std::snprintf(tmp, sizeof tmp, ".%s.tmp", name);
  std::snprintf(text, sizeof text, "%ld", value);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text, std::strlen(text));
  close(fd);
  if (n >= 0) rename(tmp, name);
}

static bool there(const char *name) { return access(name, F_OK) == 0; }

// Passes the checkpoint every 2 ms until the file "stop" exists.
static void serve(const char *label, int id) {
  for (long i = 0; !there("stop"); i++) {
    dbg(label, 1, "%d %ld", id, i);
    pause_ms(2);
  }
}

// Waits with no checkpoint until the file exists.
static void wait_file(const char *name) {
  while (!there(name)) pause_ms(2);
}

static void reap_all() {
  while (wait(nullptr) > 0) {
  }
}

static int prefork() {
  for (int i = 0; i < 3; i++) {
    if (fork() == 0) {
      char name[16];
      std::snprintf(name, sizeof name, "worker%d", i);
      note(name, getpid());
      serve("work", i);
      std::exit(0);
    }
  }
  note("master", getpid());
  serve("master", 0);
  reap_all();
  return 0;
}

static int daemonize() {
  pid_t pid = fork();
  if (pid > 0) {
    note("daemon", pid);
    std::exit(0);  // as a daemon's parent does: the child serves on
  }
  setsid();
  serve("serve", 0);
  return 0;
}

static void on_usr1(int) { dbg("in_handler", 1, "in the handler"); }

static int handler() {
  pid_t pid = fork();
  if (pid == 0) {
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    raise(SIGUSR1);
    note("handled", getpid());
    wait_file("go");
    dbg("after", 1, "after the handler");
    note("passed", getpid());
    wait_file("stop");
    std::exit(0);
  }
  wait_file("stop");
  reap_all();
  return 0;
}

static int init_in_child() {
  dbg("rec", 0, "p1");
  pid_t pid = fork();
  if (pid == 0) {
    dbg_init();
    note("child", getpid());
    wait_file("go");
    dbg("rec", 0, "c1");
    note("done", getpid());
    wait_file("stop");
    std::exit(0);
  }
  wait_file("done");
  dbg("rec", 0, "p2");
  wait_file("stop");
  reap_all();
  return 0;
}

static int nobody() {
  pid_t pid = fork();
  if (pid == 0) {
    note("worker", getpid());
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::exit(3);
    serve("work", 0);
    std::exit(0);
  }
  serve("master", 0);
  reap_all();
  return 0;
}

int main(int argc, char **argv) {
  const char *which = argc > 1 ? argv[1] : "";
  dbg_init();
  if (std::strcmp(which, "prefork") == 0) return prefork();
  if (std::strcmp(which, "daemon") == 0) return daemonize();
  if (std::strcmp(which, "handler") == 0) return handler();
  if (std::strcmp(which, "init") == 0) return init_in_child();
  if (std::strcmp(which, "nobody") == 0) return nobody();
  std::fprintf(stderr, "usage: prefork_host prefork|daemon|handler|init|nobody\n");
  return 2;
}
