// SPDX-License-Identifier: MIT
// dwarf.cpp -- names, files and lines of code addresses from the DWARF
// debugging information, through libdw (elfutils).  libdw is not linked: it
// is opened with dlopen when first needed, so that a program that never asks
// for a backtrace never loads it (nor the libraries it brings in).
//
// Every file libdw keeps open for the monitor is opened by the callbacks
// here, close-on-exec and at descriptor 3 or above; the modules are read
// from /proc/self/maps, which needs no lock of the dynamic loader, and
// debugging information is looked for on this machine only (by build id),
// never through a debuginfod server.
#include "dwarf.h"

#if MONITOR_HAS_LIBDW

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio.h"
#include "loader.h"
#include "monitor.h"

namespace monitor {

// ===== libdw, loaded =====

// The functions of libdw (and of libelf, which it brings in) that the
// monitor calls, all through the table below.
#define MONITOR_DW_FUNCTIONS(X)                                                              \
  X(dwfl_begin) X(dwfl_end) X(dwfl_report_begin) X(dwfl_report_end)                          \
  X(dwfl_linux_proc_maps_report) X(dwfl_addrmodule) X(dwfl_module_info)                      \
  X(dwfl_module_addrdie) X(dwfl_module_nextcu) X(dwfl_module_getsrc) X(dwfl_lineinfo)        \
  X(dwfl_module_addrinfo) X(dwfl_module_build_id) X(dwarf_haspc) X(dwarf_formstring)         \
  X(dwarf_attr_integrate) X(dwarf_formudata) X(dwarf_tag) X(dwarf_decl_file)                 \
  X(dwarf_getsrc_die) X(dwarf_linesrc) X(dwarf_lineno) X(dwarf_getscopes)                    \
  X(dwarf_getsrcfiles) X(dwarf_filesrc) X(dwarf_getscopes_die) X(elf_begin) X(elf_end)       \
  X(dwarf_child) X(dwarf_siblingof) X(dwarf_formref_die)                                    \
  X(dwelf_elf_gnu_build_id)

#define MONITOR_DW_POINTER(f) decltype(&::f) f;
static struct {
  MONITOR_DW_FUNCTIONS(MONITOR_DW_POINTER)
} dw;
#undef MONITOR_DW_POINTER

static bool tried;    // dwarf_load has run
static Dwfl *dwfl;    // the session over this process's modules; null: no libdw

// ===== The files libdw reads =====

// The ELF file of a module: a regular file by its absolute name (never a
// device, which might block), opened close-on-exec above descriptor 2.
static int find_elf(Dwfl_Module *, void **, const char *name, Dwarf_Addr, char **file_name,
                    Elf **) {
  struct stat st;
  if (name[0] != '/' || stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = open_fd(name, O_RDONLY, 0);
  if (fd < 0) return -1;
  *file_name = strdup(name);
  if (!*file_name) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the ELF file open at fd carries the build id bits[0..len).
static bool has_build_id(int fd, const unsigned char *bits, int len) {
  Elf *elf = dw.elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (!elf) return false;
  const void *id = nullptr;
  ssize_t n = dw.dwelf_elf_gnu_build_id(elf, &id);
  bool same = n == len && std::memcmp(id, bits, static_cast<std::size_t>(len)) == 0;
  dw.elf_end(elf);
  return same;
}

// The separate debugging information of a module: by its build id under
// /usr/lib/debug/.build-id, checked against it.  A call for the file that
// holds the debugging information shared by several (dwz: named with an
// absolute path, and no CRC) opens that name.
static int find_debuginfo(Dwfl_Module *mod, void **, const char *, Dwarf_Addr, const char *,
                          const char *link, GElf_Word crc, char **found_name) {
  char path[256];
  if (link && link[0] == '/' && crc == 0) {
    std::snprintf(path, sizeof path, "%s", link);
  } else {
    const unsigned char *bits = nullptr;
    GElf_Addr vaddr;
    int len = dw.dwfl_module_build_id(mod, &bits, &vaddr);
    if (len < 2 || len > 64) return -1;
    int n = std::snprintf(path, sizeof path, "/usr/lib/debug/.build-id/%02x/", bits[0]);
    for (int i = 1; i < len; i++) n += std::snprintf(path + n, sizeof path - n, "%02x", bits[i]);
    std::snprintf(path + n, sizeof path - n, ".debug");
    int fd = open_fd(path, O_RDONLY, 0);
    if (fd < 0) return -1;
    if (!has_build_id(fd, bits, len)) {
      close(fd);
      return -1;
    }
    *found_name = strdup(path);
    return fd;
  }
  int fd = open_fd(path, O_RDONLY, 0);
  if (fd >= 0) *found_name = strdup(path);
  return fd;
}

static const Dwfl_Callbacks callbacks = {find_elf, find_debuginfo, nullptr, nullptr};

// Tells libdw the modules mapped now (it keeps what it knows of those that
// are still there).
static bool report_modules() {
  int fd = open_fd("/proc/self/maps", O_RDONLY, 0);
  FILE *maps = fd < 0 ? nullptr : fdopen(fd, "r");
  if (!maps) {
    if (fd >= 0) close(fd);
    return false;
  }
  dw.dwfl_report_begin(dwfl);
  int r = dw.dwfl_linux_proc_maps_report(dwfl, maps);
  std::fclose(maps);
  return dw.dwfl_report_end(dwfl, nullptr, nullptr) == 0 && r == 0;
}

bool dwarf_load() {
  if (tried) return dwfl != nullptr;
  tried = true;
#define MONITOR_DW_LOOK(f) MONITOR_LIBRARY_SYMBOL(dw, f)
  static const library_symbol symbols[] = {MONITOR_DW_FUNCTIONS(MONITOR_DW_LOOK)};
#undef MONITOR_DW_LOOK
  if (!library_load(libdw_soname, symbols, sizeof symbols / sizeof symbols[0])) return false;
  if (!(dwfl = dw.dwfl_begin(&callbacks))) return false;
  if (!report_modules()) {
    dw.dwfl_end(dwfl);
    dwfl = nullptr;
  }
  return dwfl != nullptr;
}

// ===== Looking up an address =====

// True when the module's address range holds addr.
static bool holds(Dwfl_Module *mod, Dwarf_Addr addr) {
  Dwarf_Addr low = 0, high = 0;
  dw.dwfl_module_info(mod, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
  return addr >= low && addr < high;
}

// The module of an address.  When none holds it, the modules are reported
// again, once: a library opened since.  (libdw's lookup may give the module
// before a gap for an address in the gap, where a library opened later now
// lies, so the answer is checked against the module's range.)
static Dwfl_Module *module_of(Dwarf_Addr addr) {
  Dwfl_Module *mod = dw.dwfl_addrmodule(dwfl, addr);
  if (mod && holds(mod, addr)) return mod;
  report_modules();
  mod = dw.dwfl_addrmodule(dwfl, addr);
  return mod && holds(mod, addr) ? mod : nullptr;
}

// The compilation unit that holds an address.  Without .debug_aranges
// (clang emits none) libdw's lookup finds none, and the units' own address
// ranges are searched instead.
static Dwarf_Die *cu_of(Dwfl_Module *mod, Dwarf_Addr addr, Dwarf_Addr *bias) {
  if (Dwarf_Die *cu = dw.dwfl_module_addrdie(mod, addr, bias)) return cu;
  Dwarf_Die *cu = nullptr;
  while ((cu = dw.dwfl_module_nextcu(mod, cu, bias)) != nullptr)
    if (dw.dwarf_haspc(cu, addr - *bias) > 0) return cu;
  return nullptr;
}

static const char *die_string(Dwarf_Die *die, unsigned int name) {
  Dwarf_Attribute attr;
  return dw.dwarf_formstring(dw.dwarf_attr_integrate(die, name, &attr));
}

static bool die_number(Dwarf_Die *die, unsigned int name, Dwarf_Word *value) {
  Dwarf_Attribute attr;
  return dw.dwarf_formudata(dw.dwarf_attr_integrate(die, name, &attr), value) == 0;
}

static bool is_function(Dwarf_Die *die) {
  int tag = dw.dwarf_tag(die);
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine;
}

// True when the function of an inlined instance is declared in the
// monitor's public header or in its machinery, which that header includes.
static bool from_monitor_header(Dwarf_Die *die) {
  const char *decl = dw.dwarf_decl_file(die);
  std::size_t n = decl ? std::strlen(decl) : 0;
  for (const char *header : {"monitor/dbg.h", "monitor/dbg_sites.h"}) {
    std::size_t h = std::strlen(header);
    if (n >= h && std::strcmp(decl + n - h, header) == 0) return true;
  }
  return false;
}

// The line of the innermost function at an address, from the line table.
static const char *line_at(Dwfl_Module *mod, Dwarf_Die *cu, Dwarf_Addr look, Dwarf_Addr bias,
                           int *line) {
  *line = 0;
  if (Dwfl_Line *l = dw.dwfl_module_getsrc(mod, look))
    return dw.dwfl_lineinfo(l, nullptr, line, nullptr, nullptr, nullptr);
  if (Dwarf_Line *l = cu ? dw.dwarf_getsrc_die(cu, look - bias) : nullptr) {
    const char *file = dw.dwarf_linesrc(l, nullptr, nullptr);
    if (dw.dwarf_lineno(l, line) == 0) return file;
  }
  return nullptr;
}

// The function that the scopes at an address hold innermost; false for none.
static bool innermost_function(Dwarf_Die *cu, Dwarf_Addr pc, Dwarf_Die *fn) {
  Dwarf_Die *scopes = nullptr;
  int n = dw.dwarf_getscopes(cu, pc, &scopes);
  bool found = false;
  for (int i = 0; i < n && !found; i++)
    if (is_function(&scopes[i])) *fn = scopes[i], found = true;
  std::free(scopes);
  return found;
}

// The function that an inlined instance stands in; false for none.
static bool caller_of(Dwarf_Die *inlined, Dwarf_Die *fn) {
  Dwarf_Die *outer = nullptr;
  int n = dw.dwarf_getscopes_die(inlined, &outer);
  bool found = false;
  for (int i = 1; i < n && !found; i++)
    if (is_function(&outer[i])) *fn = outer[i], found = true;
  std::free(outer);
  return found;
}

// The DIEs that hold pc from the unit down, outermost first, found child
// by child: libdw's dwarf_getscopes finds none in the cold part of a
// function split by link-time optimization (its DIEs name their abstract
// origins in another unit).  Returns how many.
constexpr int chain_most = 32;
static int scopes_by_walk(Dwarf_Die *cu, Dwarf_Addr pc, Dwarf_Die (&chain)[chain_most]) {
  int n = 0;
  Dwarf_Die parent = *cu;
  while (n < chain_most) {
    Dwarf_Die c;
    if (dw.dwarf_child(&parent, &c) != 0) break;
    bool found = false;
    do {
      int tag = dw.dwarf_tag(&c);
      if ((tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) &&
          dw.dwarf_haspc(&c, pc) > 0)
        found = true;
    } while (!found && dw.dwarf_siblingof(&c, &c) == 0);
    if (!found) break;
    chain[n++] = c;
    parent = c;
  }
  return n;
}

// True when an inlined instance's abstract origin lies in another unit
// than `cu`.
static bool origin_elsewhere(Dwarf_Die *inlined, Dwarf_Die *cu) {
  Dwarf_Attribute attr;
  Dwarf_Die origin;
  return dw.dwarf_attr_integrate(inlined, DW_AT_abstract_origin, &attr) &&
         dw.dwarf_formref_die(&attr, &origin) && origin.cu != cu->cu;
}

// The function of the chain at index below `from` nearest to it; -1: none.
static int chain_function(Dwarf_Die (&chain)[chain_most], int from) {
  for (int i = from - 1; i >= 0; i--)
    if (is_function(&chain[i])) return i;
  return -1;
}

bool dwarf_functions(std::uintptr_t look, dwarf_function_fn fn, void *ctx) {
  Dwfl_Module *mod = dwfl ? module_of(look) : nullptr;
  if (!mod) return false;
  Dwarf_Addr bias = 0;
  Dwarf_Die *cu = cu_of(mod, look, &bias);
  dwarf_function f = {nullptr, nullptr, nullptr, 0, false};
  f.file = line_at(mod, cu, look, bias, &f.line);
  Dwarf_Files *files = nullptr;
  std::size_t nfiles = 0;
  if (cu && dw.dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
  // The unit's own DIEs, walked: libdw's scopes find none where the
  // innermost function is an inlined instance whose origin lies in another
  // unit (link-time optimization), and lose their memory then, so they are
  // not asked there.
  Dwarf_Die chain[chain_most];
  int at = cu ? chain_function(chain, scopes_by_walk(cu, look - bias, chain)) : -1;
  if (at >= 0 && !(dw.dwarf_tag(&chain[at]) == DW_TAG_inlined_subroutine &&
                   origin_elsewhere(&chain[at], cu)))
    at = -1;  // libdw's scopes, as for any other address
  Dwarf_Die die;
  bool found = at >= 0 || (cu && innermost_function(cu, look - bias, &die));
  if (!found && cu) at = chain_function(chain, scopes_by_walk(cu, look - bias, chain));
  if (at >= 0) {
    die = chain[at];
    found = true;
  }
  if (!found) {
    // No debugging information: the symbol table's name.
    GElf_Sym sym;
    GElf_Off off = 0;
    f.linkage = dw.dwfl_module_addrinfo(mod, look, &off, &sym, nullptr, nullptr, nullptr);
    if (!f.linkage) return false;
    fn(ctx, f);
    return true;
  }
  while (found) {
    f.inlined = dw.dwarf_tag(&die) == DW_TAG_inlined_subroutine;
    // The checkpoint macro's own inline functions are the monitor's, not
    // the host's: the frame begins at the function that holds the checkpoint.
    if (!f.inlined || !from_monitor_header(&die)) {
      f.linkage = die_string(&die, DW_AT_linkage_name);
      if (!f.linkage) f.linkage = die_string(&die, DW_AT_MIPS_linkage_name);
      f.name = die_string(&die, DW_AT_name);
      fn(ctx, f);
    }
    if (!f.inlined) break;
    // The caller's line is where this inlined call stands.
    Dwarf_Word call_file = 0, call_line = 0;
    f.file = nullptr;
    f.line = 0;
    if (die_number(&die, DW_AT_call_file, &call_file) &&
        die_number(&die, DW_AT_call_line, &call_line) && files && call_file < nfiles) {
      f.file = dw.dwarf_filesrc(files, call_file, nullptr, nullptr);
      f.line = static_cast<int>(call_line);
    }
    Dwarf_Die inlined = die;
    if (at >= 0) {
      at = chain_function(chain, at);
      found = at >= 0;
      if (found) die = chain[at];
    } else {
      found = caller_of(&inlined, &die);
    }
  }
  return true;
}

}  // namespace monitor

#else  // built without libdw

namespace monitor {

bool dwarf_load() { return false; }

bool dwarf_functions(std::uintptr_t, dwarf_function_fn, void *) { return false; }

}  // namespace monitor

#endif
