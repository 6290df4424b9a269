/* SPDX-License-Identifier: MIT */
/* ctor_host.c -- a host whose second thread loads ctor_plugin.c with dlopen
 * while main stops at main_stop: the plugin's constructor then waits at its
 * checkpoint inside dlopen.  After the stop, main lets the constructor end,
 * joins the thread and says so. */
#include <monitor/dbg.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

int host_resumed;

static void *loader(void *arg) {
  (void)arg;
  void *lib = dlopen(CTOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) fprintf(stderr, "dlopen: %s\n", dlerror());
  return lib;
}

__attribute__((noinline)) static void main_stop(void) { dbg("main_stop", 0, "main\n"); }

int main(void) {
  pthread_t t;
  void *lib;
  dbg_init();
  if (pthread_create(&t, NULL, loader, NULL) != 0) return 1;
  main_stop();
  __atomic_store_n(&host_resumed, 1, __ATOMIC_RELEASE);
  pthread_join(t, &lib);
  printf("\nhost: plugin %s\n", lib ? "loaded" : "not loaded");
  return lib ? 0 : 2;
}
