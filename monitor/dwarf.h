// SPDX-License-Identifier: MIT
// dwarf.h -- the functions, files and lines of code addresses from the DWARF
// debugging information, through libdw (elfutils), which the monitor loads
// with dlopen when it is first needed.  Without libdw (not built with it, or
// not installed where the program runs) it finds nothing, and BT names frames
// from the dynamic symbol tables instead (modules.h).
#ifndef MONITOR_DWARF_H
#define MONITOR_DWARF_H

#include <cstdint>

namespace monitor {

// Loads libdw and sets up the session over the process's modules; true when
// it is at hand.  Tried once; later calls give the first answer.  It calls
// dlopen, so it runs only where no thread held by the monitor can hold the
// dynamic loader's lock (see bt_load in backtrace.h).
bool dwarf_load();

// One function at a code address: the innermost first, then each function
// that the one before it is inlined into, out to the one that holds them.
struct dwarf_function {
  const char *linkage;  // the symbol's (mangled) name, or null
  const char *name;     // the name in the source, or null
  const char *file;     // the source file of the line, or null: not known
  int line;             // the line: for an inlined function's caller, where the call stands
  bool inlined;         // an inlined instance, not a function of its own
};
typedef void (*dwarf_function_fn)(void *ctx, const dwarf_function &f);

// Calls fn once for each function at code address `look` (the checkpoint
// macro's own inline functions left out); false, with no call, when libdw is
// not loaded or knows no symbol there.
bool dwarf_functions(std::uintptr_t look, dwarf_function_fn fn, void *ctx);

}  // namespace monitor

#endif  // MONITOR_DWARF_H
