// SPDX-License-Identifier: MIT
// sites_dso_host.cpp -- loads the shared object with sites of its own at
// "load", runs it, and unloads it before "unloaded": SITES at each stop.
#include <dlfcn.h>
#include <monitor/dbg.h>

#include <cstdio>

int main() {
  dbg_init();
  dbg("before", 0, nullptr);
  void *object = dlopen(SITES_DSO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!object) {
    std::printf("\ndlopen: %s\n", dlerror());
    return 1;
  }
  auto run = reinterpret_cast<void (*)(int)>(dlsym(object, "dso_run"));
  if (run) run(7);
  dbg("loaded", 0, nullptr);
  dlclose(object);
  dbg("unloaded", 0, nullptr);
  return 0;
}
