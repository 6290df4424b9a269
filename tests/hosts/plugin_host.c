/* SPDX-License-Identifier: MIT */
/* plugin_host.c -- a host that knows nothing of the monitor: it loads the
 * shared library plugin.c with dlopen and runs it. */
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
  void *lib = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  int (*run)(void) = (int (*)(void))dlsym(lib, "plugin_run");
  if (!run) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 3;
  }
  int rc = run();
  printf("host: done\n");
  return rc;
}
