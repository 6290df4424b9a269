// backtrace.cpp -- BT: the stopped (or faulting) thread's frames, unwound by
// the call-frame information, and the names, files and lines of their code
// addresses (from libdw where the monitor was built with it, else from
// dladdr).
//
// The unwinder is libgcc's, found at run time (in the process already, or
// libgcc_s.so.1 opened on first use), so that the library has no undefined
// symbol of the compiler's runtime and a C host links it with the C compiler
// alone; a host without it (a static one) gets the C library's backtrace().
// Names are demangled by the C++ runtime's __cxa_demangle when the process
// has it (a C++ host), looked up the same way; else they stay as the symbol
// table gives them.  Symbol tables are read on the first BT, never at a
// checkpoint.
#include "monitor.h"
#include "backtrace.h"
#include "format.h"
#include "reports.h"
#include "threads.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>

#if MONITOR_HAS_LIBDW
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

namespace monitor {

// ===== Where a backtrace begins and ends =====

static std::uintptr_t stop_return;  // the return address into the host of the call at the prompt
// dbg_init's call-frame address: its caller's stack pointer at the call.  The
// frame whose stack pointer reaches it is that caller's, the outermost shown.
static std::uintptr_t init_cfa;

void bt_note_stop(void *return_address) {
  stop_return = reinterpret_cast<std::uintptr_t>(return_address);
}

void bt_note_init(void *return_address, void *cfa) {
  bt_note_stop(return_address);
  init_cfa = reinterpret_cast<std::uintptr_t>(cfa);
}

// ===== Unwinding =====

constexpr int frames_most = 256;  // frames looked at, the monitor's own included

struct frame {
  std::uintptr_t ip;   // the code address: a return address, or where a signal struck
  std::uintptr_t cfa;  // the stack pointer of the frame at its call (the callee's CFA); 0: not known
  bool exact;          // ip is the instruction itself, not the one after a call
};

struct frame_list {
  frame f[frames_most];
  int n;
};

typedef _Unwind_Reason_Code (*backtrace_fn)(_Unwind_Trace_Fn, void *);
typedef _Unwind_Ptr (*get_ip_info_fn)(_Unwind_Context *, int *);
typedef _Unwind_Word (*get_cfa_fn)(_Unwind_Context *);

static struct {
  bool tried;                // looked for already
  backtrace_fn backtrace;    // _Unwind_Backtrace, or null
  get_ip_info_fn ip_info;    // _Unwind_GetIPInfo
  get_cfa_fn cfa;            // _Unwind_GetCFA
} unwinder;

// True when libgcc's unwinder is at hand.
static bool find_unwinder() {
  if (unwinder.tried) return unwinder.backtrace != nullptr;
  unwinder.tried = true;
  void *lib = RTLD_DEFAULT;  // the process itself: a null handle
  if (!dlsym(lib, "_Unwind_Backtrace")) {
    lib = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
  }
  unwinder.ip_info = reinterpret_cast<get_ip_info_fn>(dlsym(lib, "_Unwind_GetIPInfo"));
  unwinder.cfa = reinterpret_cast<get_cfa_fn>(dlsym(lib, "_Unwind_GetCFA"));
  if (unwinder.ip_info && unwinder.cfa)
    unwinder.backtrace = reinterpret_cast<backtrace_fn>(dlsym(lib, "_Unwind_Backtrace"));
  return unwinder.backtrace != nullptr;
}

static _Unwind_Reason_Code one_frame(_Unwind_Context *ctx, void *arg) {
  frame_list *list = static_cast<frame_list *>(arg);
  if (list->n == frames_most) return _URC_END_OF_STACK;
  int before = 0;
  std::uintptr_t ip = unwinder.ip_info(ctx, &before);
  if (ip == 0) return _URC_END_OF_STACK;  // the outermost frame has no caller
  list->f[list->n++] = {ip, static_cast<std::uintptr_t>(unwinder.cfa(ctx)), before != 0};
  return _URC_NO_REASON;
}

// Every frame of this thread, innermost (this function's caller) first.
static void unwind(frame_list *list) {
  list->n = 0;
  if (find_unwinder()) {
    unwinder.backtrace(one_frame, list);
    return;
  }
  void *ips[frames_most];
  int n = ::backtrace(ips, frames_most);
  for (int i = 0; i < n; i++) list->f[i] = {reinterpret_cast<std::uintptr_t>(ips[i]), 0, false};
  list->n = n;
}


// ===== Names =====

typedef char *(*demangle_fn)(const char *, char *, std::size_t *, int *);

// The C++ runtime's demangler, where the process has one.
static demangle_fn demangler() {
  static bool tried;
  static demangle_fn fn;
  if (!tried) {
    tried = true;
    fn = reinterpret_cast<demangle_fn>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
  }
  return fn;
}

// Bytes of a function's name as BT shows it.
constexpr std::size_t fname_max = 256;

// The part of a demangled name before its parameter list: "ns::f<int>" of
// "ns::f<int>(int, char) const".
static void drop_parameters(char *name) {
  std::size_t n = std::strlen(name);
  std::size_t close = n;
  // Qualifiers after the list: " const", " volatile", " &", " &&".
  while (close > 0 && (name[close - 1] == ' ' || name[close - 1] == '&' ||
                       (name[close - 1] >= 'a' && name[close - 1] <= 'z')))
    close--;
  if (close == 0 || name[close - 1] != ')') return;
  int depth = 0;
  for (std::size_t i = close; i-- > 0;) {
    if (name[i] == ')') depth++;
    if (name[i] == '(' && --depth == 0) {
      if (i > 0) name[i] = '\0';
      return;
    }
  }
}

// The name of a function as BT shows it: demangled when it can be, without
// its parameter list.  `plain` is a name to use when no demangler is at hand
// (DWARF's own name of the function), or null.
static void show_name(char (&out)[fname_max], const char *linkage, const char *plain) {
  out[0] = '\0';
  if (linkage && linkage[0] == '_' && linkage[1] == 'Z' && demangler()) {
    int status = -1;
    char *d = demangler()(linkage, nullptr, nullptr, &status);
    if (d && status == 0) {
      std::snprintf(out, sizeof out, "%s", d);
      drop_parameters(out);
    }
    std::free(d);
    if (out[0]) return;
  }
  std::snprintf(out, sizeof out, "%s", plain ? plain : linkage ? linkage : "");
}

// ===== Writing frames =====

#if MONITOR_HAS_LIBDW
static Dwfl *session();
#endif

// Everything a backtrace at a crash would otherwise set up inside the signal
// handler: the unwinder, the demangler, the list of modules (their symbol
// tables are still read on first use).
void bt_prepare() {
  find_unwinder();
  void *ips[1];
  ::backtrace(ips, 1);  // the C library loads what its own backtrace needs now
  demangler();
#if MONITOR_HAS_LIBDW
  session();
#endif
}

// One line of the backtrace: a function at a code address, with its source
// line where known (file null: none; name empty: no symbol).
static void frame_line(FILE *out, int number, std::uintptr_t ip, const char *name, bool inlined,
                       const char *file, int line) {
  addr_text a = atext(reinterpret_cast<void *>(ip));
  if (!name[0]) {
    std::fprintf(out, "\n#%d %s", number, a.s);
    return;
  }
  const char *mark = inlined ? " (inlined)" : "";
  if (file)
    std::fprintf(out, "\n#%d %s in %s%s at %s:%d", number, a.s, name, mark, file, line);
  else
    std::fprintf(out, "\n#%d %s in %s%s", number, a.s, name, mark);
}

#if MONITOR_HAS_LIBDW

// The session over this process's modules, made on first use.
static Dwfl *session() {
  static bool tried;
  static Dwfl *dwfl;
  static char *debuginfo_path;
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                           nullptr, &debuginfo_path};
  if (tried) return dwfl;
  tried = true;
  dwfl = dwfl_begin(&callbacks);
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl);
  int r = dwfl_linux_proc_report(dwfl, getpid());
  if (dwfl_report_end(dwfl, nullptr, nullptr) != 0 || r != 0) {
    dwfl_end(dwfl);
    dwfl = nullptr;
  }
  return dwfl;
}

// The module of an address; the modules are reported again once when none
// has it (a library opened since).
static Dwfl_Module *module_of(Dwfl *dwfl, Dwarf_Addr addr) {
  Dwfl_Module *mod = dwfl_addrmodule(dwfl, addr);
  if (mod) return mod;
  dwfl_report_begin_add(dwfl);
  dwfl_linux_proc_report(dwfl, getpid());
  dwfl_report_end(dwfl, nullptr, nullptr);
  return dwfl_addrmodule(dwfl, addr);
}

// The compilation unit that holds an address.  Without .debug_aranges
// (clang emits none) libdw's lookup finds none, and the units' own address
// ranges are searched instead.
static Dwarf_Die *cu_of(Dwfl_Module *mod, Dwarf_Addr addr, Dwarf_Addr *bias) {
  if (Dwarf_Die *cu = dwfl_module_addrdie(mod, addr, bias)) return cu;
  Dwarf_Die *cu = nullptr;
  while ((cu = dwfl_module_nextcu(mod, cu, bias)) != nullptr)
    if (dwarf_haspc(cu, addr - *bias) > 0) return cu;
  return nullptr;
}

static const char *die_string(Dwarf_Die *die, unsigned int name) {
  Dwarf_Attribute attr;
  return dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
}

static bool die_number(Dwarf_Die *die, unsigned int name, Dwarf_Word *value) {
  Dwarf_Attribute attr;
  return dwarf_formudata(dwarf_attr_integrate(die, name, &attr), value) == 0;
}

static bool is_function(Dwarf_Die *die) {
  int tag = dwarf_tag(die);
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine;
}

// The name of a function's DIE as BT shows it.
static void die_name(char (&out)[fname_max], Dwarf_Die *die) {
  const char *linkage = die_string(die, DW_AT_linkage_name);
  if (!linkage) linkage = die_string(die, DW_AT_MIPS_linkage_name);
  show_name(out, linkage, die_string(die, DW_AT_name));
}

// True when the function of an inlined instance is declared in the
// monitor's public header.
static bool from_monitor_header(Dwarf_Die *die) {
  const char *decl = dwarf_decl_file(die);
  static const char header[] = "monitor/dbg.h";
  std::size_t n = decl ? std::strlen(decl) : 0;
  return n >= sizeof header - 1 && std::strcmp(decl + n - (sizeof header - 1), header) == 0;
}

// The lines of one physical frame: the functions inlined at its address,
// innermost first, then the function that holds them.  Returns the next
// frame number; -1 when libdw knows no symbol for the address.
static int dwarf_frames(FILE *out, int number, std::uintptr_t ip, Dwarf_Addr look) {
  Dwfl *dwfl = session();
  Dwfl_Module *mod = dwfl ? module_of(dwfl, look) : nullptr;
  if (!mod) return -1;
  Dwarf_Addr bias = 0;
  Dwarf_Die *cu = cu_of(mod, look, &bias);
  // The line of the innermost function, from the line table.
  const char *file = nullptr;
  int line = 0;
  if (Dwfl_Line *l = dwfl_module_getsrc(mod, look)) {
    file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
  } else if (Dwarf_Line *l = cu ? dwarf_getsrc_die(cu, look - bias) : nullptr) {
    file = dwarf_linesrc(l, nullptr, nullptr);
    if (dwarf_lineno(l, &line) != 0) file = nullptr;
  }
  char name[fname_max];
  Dwarf_Die *scopes = nullptr;
  int nscopes = cu ? dwarf_getscopes(cu, look - bias, &scopes) : 0;
  Dwarf_Files *files = nullptr;
  std::size_t nfiles = 0;
  if (cu && dwarf_getsrcfiles(cu, &files, &nfiles) != 0) files = nullptr;
  // The innermost function at the address, then, while it is an inlined
  // instance, the function that its instance stands in.
  Dwarf_Die fn;
  bool found = false;
  for (int i = 0; i < nscopes && !found; i++)
    if (is_function(&scopes[i])) fn = scopes[i], found = true;
  std::free(scopes);
  bool any = found;
  while (found) {
    bool inlined = dwarf_tag(&fn) == DW_TAG_inlined_subroutine;
    // The checkpoint macro's own inline functions are the monitor's, not
    // the host's: the frame begins at the function that holds the checkpoint.
    if (!inlined || !from_monitor_header(&fn)) {
      die_name(name, &fn);
      frame_line(out, number++, ip, name, inlined, file, line);
    }
    if (!inlined) break;
    // The caller's line is where this inlined call stands.
    Dwarf_Word call_file = 0, call_line = 0;
    file = nullptr;
    line = 0;
    if (die_number(&fn, DW_AT_call_file, &call_file) &&
        die_number(&fn, DW_AT_call_line, &call_line) && files && call_file < nfiles) {
      file = dwarf_filesrc(files, call_file, nullptr, nullptr);
      line = static_cast<int>(call_line);
    }
    Dwarf_Die *outer = nullptr;
    int nouter = dwarf_getscopes_die(&fn, &outer);
    found = false;
    for (int i = 1; i < nouter && !found; i++)
      if (is_function(&outer[i])) fn = outer[i], found = true;
    std::free(outer);
  }
  if (any) return number;
  // No debugging information: the symbol table's name.
  GElf_Sym sym;
  GElf_Off off = 0;
  const char *sname = dwfl_module_addrinfo(mod, look, &off, &sym, nullptr, nullptr, nullptr);
  if (!sname) return -1;
  show_name(name, sname, nullptr);
  frame_line(out, number++, ip, name, false, file, line);
  return number;
}

#endif  // MONITOR_HAS_LIBDW

// The lines of one physical frame; returns the next frame number.
static int frame_lines(FILE *out, int number, const frame &f) {
  // A return address is looked up one byte back, within the call.
  std::uintptr_t look = f.exact ? f.ip : f.ip - 1;
#if MONITOR_HAS_LIBDW
  int next = dwarf_frames(out, number, f.ip, look);
  if (next >= 0) return next;
#endif
  char name[fname_max] = "";
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(look), &info) && info.dli_sname)
    show_name(name, info.dli_sname, nullptr);
  frame_line(out, number, f.ip, name, false, nullptr, 0);
  return number + 1;
}

// The object that holds a code address (dladdr's base), or null.
static void *object_of(std::uintptr_t ip) {
  Dl_info info;
  return dladdr(reinterpret_cast<void *>(ip), &info) ? info.dli_fbase : nullptr;
}

// Writes the backtrace from the frame whose code address is `first` (all
// frames when none has it) outward: in dbg_init's thread up to the frame of
// dbg_init's caller, in another thread up to its start function (the frames
// of the C library that started it left out).
static void write_backtrace(FILE *out, std::uintptr_t first) {
  static frame_list list;  // one backtrace at a time: at the prompt, or at a crash
  unwind(&list);
  int from = 0;
  while (from < list.n && list.f[from].ip != first) from++;
  if (from == list.n) from = 0;
  int to = list.n;
  if (thread_id() == dbg_init_tid && init_cfa) {
    for (int i = from; i < list.n; i++)
      if (list.f[i].cfa >= init_cfa) {
        to = i + 1;
        break;
      }
  } else if (to - from > 1) {
    // The C library's frames, and those of whatever stands in for its
    // pthread_create (a sanitizer starts each thread through a function of
    // its own), come before the start function.
    void *outer = object_of(list.f[to - 1].ip);
    void *creator = object_of(reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "pthread_create")));
    while (to - from > 1 && outer && object_of(list.f[to - 1].ip) == outer) to--;
    if (creator == object_of(list.f[from].ip)) creator = nullptr;  // the host's own wrapper
    while (to - from > 1 && creator && creator != outer && object_of(list.f[to - 1].ip) == creator) to--;
  }
  int number = 0;
  for (int i = from; i < to; i++) number = frame_lines(out, number, list.f[i]);
}

DBG_FRAME void backtrace_stopped() { write_backtrace(dbg_stream, stop_return); }

DBG_FRAME void backtrace_from(FILE *out, void *pc) {
  write_backtrace(out, reinterpret_cast<std::uintptr_t>(pc));
}

}  // namespace monitor
