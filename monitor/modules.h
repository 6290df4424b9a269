// SPDX-License-Identifier: MIT
// modules.h -- the code objects of the process (the program and its shared
// objects) as /proc/self/maps lists them, and the exported function that
// holds a code address, read from the object's dynamic symbol table in
// memory.  Nothing here takes the dynamic loader's lock, so it serves a
// prompt or a crash report while another thread is held inside dlopen.
#ifndef MONITOR_MODULES_H
#define MONITOR_MODULES_H

#include <cstddef>
#include <cstdint>

namespace monitor {

struct code_object {
  std::uintptr_t start, end;  // the lowest and the end of the highest mapping of the file
  std::uintptr_t header;      // where file offset 0 (the ELF header) is mapped; 0: nowhere
  unsigned long dev, inode;   // the file, as the kernel names it
  std::uintptr_t code_start, code_end;  // its executable mappings, from the lowest to the end
                                        // of the highest; both 0: none
};

constexpr int objects_most = 1024;  // code objects kept in a table

struct object_table {
  code_object o[objects_most];
  int n;
};

// Reads the mappings of files (and the vDSO's) now; false when /proc/self/maps cannot be read
// (then the table is empty).
bool objects_read(object_table *t);
// The index of the object that maps address a, or -1.
int object_at(const object_table &t, std::uintptr_t a);
// The index of the object whose code (an executable mapping) holds address
// a, or -1.
int object_code_at(const object_table &t, std::uintptr_t a);
// The name of the exported symbol (of the dynamic symbol table) whose code
// holds address a in object k, as dladdr would give it; false when none does.
bool object_symbol(const object_table &t, int k, std::uintptr_t a, char *name, std::size_t size);

}  // namespace monitor

#endif  // MONITOR_MODULES_H
