// SPDX-License-Identifier: MIT
// loader.cpp -- optional libraries opened with dlopen (loader.h).
#include "loader.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>

#ifndef MONITOR_LIBDW_SONAME
#define MONITOR_LIBDW_SONAME "libdw.so.1"
#endif
#ifndef MONITOR_LIBEDIT_SONAME
#define MONITOR_LIBEDIT_SONAME "libedit.so.2"
#endif
#ifndef MONITOR_LIBSYSTEMD_SONAME
#define MONITOR_LIBSYSTEMD_SONAME "libsystemd.so.0"
#endif

namespace monitor {

const char *const libdw_soname = MONITOR_LIBDW_SONAME;
const char *const libedit_soname = MONITOR_LIBEDIT_SONAME;
const char *const libsystemd_soname = MONITOR_LIBSYSTEMD_SONAME;

// dlsym gives an object pointer; a slot holds a function pointer of the
// same size, written whole.
static_assert(sizeof(void *) == sizeof(void (*)()), "function pointers as wide as data pointers");

bool library_load(const char *soname, const library_symbol *symbols, std::size_t count) {
  if (!soname || !*soname) return false;
  void *lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  // Addresses gather here first, so a symbol missing halfway through the table leaves the caller's
  // slots untouched.
  void *found[32];
  if (count > sizeof found / sizeof found[0]) count = 0;  // a table this long: none loads
  // An empty table fails too: with count 0, given or set above, the library is closed again.
  bool all = count > 0;
  for (std::size_t i = 0; all && i < count; i++) all = (found[i] = dlsym(lib, symbols[i].name)) != nullptr;
  if (!all) {
    dlclose(lib);
    return false;
  }
  // The handle is not kept or closed on success, so the library stays mapped and the pointers stay
  // valid.
  for (std::size_t i = 0; i < count; i++) std::memcpy(symbols[i].slot, &found[i], sizeof found[i]);
  return true;
}

// The search covers the global scope only, so a library that library_load opened with RTLD_LOCAL
// is not found through it.
void *loaded_symbol(const char *name) { return dlsym(RTLD_DEFAULT, name); }

bool load_in_thread(void *(*load)(void *)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Nothing can join this thread, so load has to pass on its result itself.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  // A new thread inherits its creator's mask, so the caller blocks everything just around
  // pthread_create and then restores its own mask, even when creation fails.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  bool ok = pthread_create(&t, &attr, load, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace monitor
