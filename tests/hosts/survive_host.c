/* SPDX-License-Identifier: MIT */
/* survive_host.c -- a C host whose stack the monitor must read where it is
 * broken.  SURVIVE names the case:
 *   smash   a function overwrites its saved return address with SMASH_ADDR
 *           (hex), stops at "smashed", then puts it back and returns;
 *   unload  a second thread stops in a shared object (survive_plugin_a);
 *           once the file SURVIVE_DIR/unload exists, main unloads it (and
 *           with SURVIVE_RELOAD loads survive_plugin_b, likely at the same
 *           address), creates SURVIVE_DIR/unloaded, and once
 *           SURVIVE_DIR/end exists ends the process with _exit(0), since
 *           the stopped thread would return into code that is gone. */
#define _GNU_SOURCE
#include <monitor/dbg.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile int sink;

/* Built with frame pointers: the saved return address is the word above
 * the saved frame pointer. */
__attribute__((noinline)) static void smashed(uintptr_t bad) {
  void *volatile *slot = (void *volatile *)__builtin_frame_address(0) + 1;
  void *saved = *slot;
  *slot = (void *)bad;
  dbg("smashed", 0, "return address %p\n", *slot);
  *slot = saved;
  sink++;
}

__attribute__((noinline)) static void smash_caller(uintptr_t bad) {
  smashed(bad);
  sink++;
}

static int exists(const char *dir, const char *name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return access(path, F_OK) == 0;
}

static void wait_for(const char *dir, const char *name) {
  while (!exists(dir, name)) usleep(2000);
}

static void *stop_in_plugin(void *fn) {
  ((void (*)(void))fn)();
  return NULL;
}

static int unload(const char *dir) {
  void *a = dlopen(SURVIVE_PLUGIN_A_PATH, RTLD_NOW | RTLD_LOCAL);
  void *fn = a ? dlsym(a, "survive_plugin_stop") : NULL;
  if (!fn) return 2;
  pthread_t t;
  if (pthread_create(&t, NULL, stop_in_plugin, fn) != 0) return 2;
  wait_for(dir, "unload");
  if (dlclose(a) != 0) return 2;
  if (getenv("SURVIVE_RELOAD")) {
    void *b = dlopen(SURVIVE_PLUGIN_B_PATH, RTLD_NOW | RTLD_LOCAL);
    void *fb = b ? dlsym(b, "survive_plugin_stop") : NULL;
    if (!fb) return 2;
    printf("\nhost: b %s a\n", fb == fn ? "at" : "not at");
    fflush(stdout);
  }
  char path[512];
  snprintf(path, sizeof path, "%s/unloaded", dir);
  FILE *f = fopen(path, "w");
  if (!f || fclose(f) != 0) return 2;
  wait_for(dir, "end");
  _exit(0);
}

int main(void) {
  const char *kind = getenv("SURVIVE");
  dbg_init();
  if (!kind) return 1;
  if (strcmp(kind, "smash") == 0) {
    smash_caller((uintptr_t)strtoull(getenv("SMASH_ADDR"), NULL, 16));
    printf("\nhost: returned normally\n");
    return 0;
  }
  if (strcmp(kind, "unload") == 0) return unload(getenv("SURVIVE_DIR"));
  return 1;
}
