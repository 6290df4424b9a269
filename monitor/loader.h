// SPDX-License-Identifier: MIT
// loader.h -- the one way the monitor opens an optional library (libdw for
// BT's names, libedit for the line editor, libsystemd for trace mode J):
// never linked, opened with dlopen when first needed, by the soname that the
// build found at configure time, and its functions looked up from a table.
// The rules of the dynamic loader's lock are in docs/internals.md: a thread
// held at a prompt may hold that lock, so a load that may happen while a
// prompt is open runs on a thread of its own (load_in_thread), waited for
// with a bound.
#ifndef MONITOR_LOADER_H
#define MONITOR_LOADER_H

#include <cstddef>

namespace monitor {

// The sonames found at configure time (or the usual ones, where the build
// found no library to read one from).
extern const char *const libdw_soname;
extern const char *const libedit_soname;
extern const char *const libsystemd_soname;

// One function of a library: its name, and the function pointer (of the
// function's own type) that the load fills.
struct library_symbol {
  const char *name;
  void *slot;  // the address of a function pointer
};
#define MONITOR_LIBRARY_SYMBOL(table, f) {#f, &(table).f},

// Opens the library with every relocation done now (RTLD_NOW: no later call
// into it enters the dynamic loader) and its names kept to itself
// (RTLD_LOCAL: the host's own stay as they are), and fills every slot.  True
// when every symbol was found; otherwise the library is closed again and no
// slot is set.  Takes the dynamic loader's lock: never while a prompt holds
// other threads, unless from a thread of its own.
bool library_load(const char *soname, const library_symbol *symbols, std::size_t count);

// A function that the process has loaded already (the program, the C
// library, a sanitizer's runtime), looked up without opening anything; null
// when there is none.
void *loaded_symbol(const char *name);

// Runs load(nullptr) on a thread of its own, detached, started with every
// signal blocked (the host's signals are not for it); false when no thread
// could be started.  For a load that the loader's lock may hold up, which
// the caller then waits for at most as long as it chooses.
bool load_in_thread(void *(*load)(void *));

}  // namespace monitor

#endif  // MONITOR_LOADER_H
