/* SPDX-License-Identifier: MIT */
/* fd_host.c -- a host for the monitor's descriptors, started with standard
 * input closed.  It lists the descriptors that an exec would pass on
 * ("before:"), runs dbg_init (and so the DBG_COMMANDS lines: a BT, say),
 * lists them again ("after:") and says whether descriptor 0 is open now;
 * then it runs itself again through exec, and the child lists what it
 * inherited ("child:").  A list is one line: "before: 1 2". */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The descriptors that stay open across exec, but the one that reads the list. */
static void list_inherited(const char *who) {
  DIR *d = opendir("/proc/self/fd");
  struct dirent *e;
  printf("\n%s:", who);
  while (d && (e = readdir(d)) != NULL) {
    int fd;
    if (e->d_name[0] == '.') continue;
    fd = atoi(e->d_name);
    if (fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) printf(" %d", fd);
  }
  if (d) closedir(d);
  printf("\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "child") == 0) {
    list_inherited("child");
    return 0;
  }
  list_inherited("before");
  dbg_init();
  list_inherited("after");
  printf("fd 0: %s\n", fcntl(0, F_GETFD) == -1 ? "closed" : "open");
  fflush(stdout);
  execl("/proc/self/exe", argv[0], "child", (char *)NULL);
  return 127;
}
