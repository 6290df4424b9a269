/* SPDX-License-Identifier: MIT */
/* console_host.c -- a host for the console tests.
   console_host filter: copies standard input to standard output, with a
     checkpoint "chunk" after each read, as a filter (prog < in > out) does.
   console_host wait FILE [HOLD]: passes the checkpoint "tick" again and again
     until FILE exists, then "done"; while HOLD exists it passes none, and
     writes "held" on entering that state and "released" on leaving it.
   console_host storm FILE: passes "tick" as wait does, in four threads at
     once, with no pause between the checkpoints.
   console_host pause: writes "ready", waits for a signal, writes "woke" and
     passes the checkpoint "woken", again and again; pause-quiet does the
     same with no checkpoint; pause-own installs a SIGINT handler of its own
     before dbg_init, which writes "host", pause-own-usr2 the same for
     SIGUSR2, and pause-late installs its SIGINT handler after dbg_init. */
#include <monitor/dbg.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int filter(void) {
  char buf[4096];
  ssize_t n;
  long total = 0;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    total += n;
    dbg("chunk", 1, "%ld bytes", total);
    for (ssize_t done = 0; done < n;) {
      ssize_t k = write(1, buf + done, (size_t)(n - done));
      if (k <= 0) return 1;
      done += k;
    }
  }
  dbg("done", 1, "%ld bytes in all", total);
  return 0;
}

static int wait_for(const char *file, const char *hold) {
  struct timespec pause = {0, 1000000};
  int held = 0;
  for (long i = 0; access(file, F_OK) != 0; i++) {
    if (hold && access(hold, F_OK) == 0) {
      if (!held) printf("held\n");
      fflush(stdout);
      held = 1;
      nanosleep(&pause, NULL);
      continue;
    }
    if (held) printf("released\n");
    fflush(stdout);
    held = 0;
    dbg("tick", 1, "tick %ld", i);
    nanosleep(&pause, NULL);
  }
  dbg("done", 1, "done");
  return 0;
}

static const char *storm_file;

static void *storm_thread(void *arg) {
  (void)arg;
  for (long i = 0; access(storm_file, F_OK) != 0; i++) dbg("tick", 1, "tick %ld", i);
  return NULL;
}

static int storm(const char *file) {
  pthread_t t[4];
  storm_file = file;
  for (int i = 0; i < 4; i++)
    if (pthread_create(&t[i], NULL, storm_thread, NULL) != 0) return 1;
  for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
  dbg("done", 1, "done");
  return 0;
}

static void host_handler(int sig) {
  (void)sig;
  (void)!write(1, "host\n", 5);
}

/* Waits for a signal after each "ready": SIGINT, SIGQUIT and SIGUSR2 stay
 * blocked until the wait, so that one sent right after "ready" cannot come
 * before the wait begins and be lost to it. */
static void pause_loop(int quiet) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  sigaddset(&block, SIGUSR2);
  sigprocmask(SIG_BLOCK, &block, &old);
  for (;;) {
    printf("\nready\n");
    fflush(stdout);
    sigsuspend(&old);
    printf("woke\n");
    fflush(stdout);
    if (!quiet) dbg("woken", 1, "%s", "");
  }
}

static void own_handler(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = host_handler;
  sigaction(sig, &sa, NULL);
}

int main(int argc, char **argv) {
  /* A site that never runs: Tab completes its label all the same. */
  if (argc > 99) dbg("tock", 1, NULL);
  if (argc == 2 && strcmp(argv[1], "pause-own") == 0) own_handler(SIGINT);
  if (argc == 2 && strcmp(argv[1], "pause-own-usr2") == 0) own_handler(SIGUSR2);
  dbg_init();
  if (argc == 2 && strcmp(argv[1], "pause-late") == 0) own_handler(SIGINT);
  if (argc == 2 && strcmp(argv[1], "filter") == 0) return filter();
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "wait") == 0)
    return wait_for(argv[2], argc == 4 ? argv[3] : NULL);
  if (argc == 3 && strcmp(argv[1], "storm") == 0) return storm(argv[2]);
  if (argc == 2 && strcmp(argv[1], "pause") == 0) pause_loop(0);
  if (argc == 2 && strcmp(argv[1], "pause-quiet") == 0) pause_loop(1);
  if (argc == 2 && strncmp(argv[1], "pause-", 6) == 0) pause_loop(0);
  fprintf(stderr, "usage: console_host filter | wait FILE [HOLD] | storm FILE | pause |"
                  " pause-quiet | pause-own | pause-own-usr2 | pause-late\n");
  return 2;
}
