// SPDX-License-Identifier: MIT
// backtrace.cpp -- BT: the stopped (or faulting) thread's frames, unwound by
// the monitor's own unwinder (unwinder.h), which reads the call-frame
// information and the stack through the safe reads only, one line each with
// the function, file and line of its code address (dwarf.h), or the exported
// symbol there (modules.h).  A walk that cannot go on says so in its last
// line.  Names are demangled by the C++ runtime's __cxa_demangle when the
// process has it (a C++ host); else they stay as the symbol table gives
// them.  These are looked up by bt_load, before any thread can be held: a
// backtrace at a prompt or in the crash handler never enters the dynamic
// loader.
#include "backtrace.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dwarf.h"
#include "format.h"
#include "loader.h"
#include "modules.h"
#include "monitor.h"
#include "threads.h"
#include "unwinder.h"

namespace monitor {

// ===== Where a backtrace begins and ends =====

static std::uintptr_t stop_return;  // the return address into the host of the call at the prompt
// stop_return is a trap's program counter, right after the instruction that
// trapped: its frame is looked up one byte back, like a return address
// (the unwinder takes a signal's program counter for the instruction itself).
static bool stop_after_trap;
// dbg_init's call-frame address: its caller's stack pointer at the call.  The
// frame whose stack pointer reaches it is that caller's, the outermost shown.
static std::uintptr_t init_cfa;

void bt_note_stop(void *return_address) {
  stop_return = reinterpret_cast<std::uintptr_t>(return_address);
  stop_after_trap = false;
}

void bt_note_trap(void *pc) {
  stop_return = reinterpret_cast<std::uintptr_t>(pc);
  stop_after_trap = true;
}

void bt_note_init(void *return_address, void *cfa) {
  bt_note_stop(return_address);
  init_cfa = reinterpret_cast<std::uintptr_t>(cfa);
}

// Where this thread's checkpoint returns into the host, for its backtrace
// while it waits (initial-exec: no call into the dynamic linker to reach it).
static thread_local std::uintptr_t entry_return __attribute__((tls_model("initial-exec")));

void bt_note_entry(void *return_address) {
  entry_return = reinterpret_cast<std::uintptr_t>(return_address);
}

// ===== What bt_load finds =====

typedef char *(*demangle_fn)(const char *, char *, std::size_t *, int *);

static pthread_mutex_t load_lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<bool> loaded;  // bt_load has run: the fields below are set

static struct {
  demangle_fn demangle;     // __cxa_demangle, or null
  std::uintptr_t libc_fn;   // a function of the C library, to know its frames by
  std::uintptr_t create_fn; // pthread_create as the program calls it (a sanitizer's own)
} found;

// This thread is in bt_load: a checkpoint of a signal handler that
// interrupted it does not wait for the lock it holds.
static thread_local bool loading_here __attribute__((tls_model("initial-exec")));

void bt_load() {
  if (loaded.load(std::memory_order_acquire) || loading_here) return;
  loading_here = true;
  pthread_mutex_lock(&load_lock);
  if (!loaded.load(std::memory_order_relaxed)) {
    found.demangle = reinterpret_cast<demangle_fn>(loaded_symbol("__cxa_demangle"));
    found.libc_fn = reinterpret_cast<std::uintptr_t>(loaded_symbol("getpid"));
    found.create_fn = reinterpret_cast<std::uintptr_t>(loaded_symbol("pthread_create"));
    dwarf_load();
    loaded.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&load_lock);
  loading_here = false;
}

bool bt_loaded() { return loaded.load(std::memory_order_acquire); }

static std::atomic<bool> loader_started;  // bt_load_soon's thread runs, or has run

static void *load_thread(void *) {
  bt_load();
  return nullptr;
}

void bt_load_soon() {
  if (bt_loaded() || loading_here) return;
  if (sole_thread()) {
    bt_load();
    return;
  }
  if (!loader_started.exchange(true, std::memory_order_acq_rel) && !load_in_thread(load_thread))
    loader_started.store(false);
  const timespec ms = {0, 1'000'000};
  for (int i = 0; i < 500 && loader_started.load(std::memory_order_acquire) && !bt_loaded(); i++)
    nanosleep(&ms, nullptr);
}

void bt_after_fork() {
  pthread_mutex_init(&load_lock, nullptr);
  loader_started.store(false, std::memory_order_relaxed);  // the parent's thread is not the child's
  loading_here = false;
}

// ===== Unwinding =====

constexpr int frames_shown = 256;  // frames of the host's that a backtrace shows at most
// Frames unwound: the monitor's own inner ones (the prompt's, or the signal
// handler's), those shown, and one more to tell whether there are more.
constexpr int frames_most = 64 + frames_shown + 1;

struct frame {
  std::uintptr_t ip;   // the code address: a return address, or where a signal struck
  std::uintptr_t cfa;  // the frame's stack pointer there (its callee's CFA); 0: not known
  bool exact;          // ip is the instruction itself, not the one after a call
};

struct frame_list {
  frame f[frames_most];
  int n;
  bool cut;     // the walk stopped at frames_most, before the thread's outermost frame
  bool broken;  // the walk ended at a frame that could not be unwound
};

// The code objects of the process, read for each backtrace (one at a time:
// at the prompt, or at a crash).
static object_table objects;

static bool add_frame(void *ctx, const unwind_frame &f) {
  frame_list *list = static_cast<frame_list *>(ctx);
  if (list->n == frames_most) {
    list->cut = true;
    return false;
  }
  list->f[list->n++] = {f.pc, f.sp, f.exact};
  return true;
}

// Every frame of a thread from the register set `start` outward, unwound
// by the safe reads of this process's memory (the code objects read first).
static void unwind(frame_list *list, const unwind_regs &start) {
  list->n = 0;
  list->cut = false;
  list->broken = unwind_stack(objects, start, unwind_read_self, nullptr, add_frame, list) ==
                 unwind_end::broken;
}

// ===== Names =====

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
static void show_name(char (&out)[fname_max], const char *symbol, const char *plain) {
  out[0] = '\0';
  // A part or a copy of a function that the compiler made (f.cold,
  // f.isra.0, f.constprop.0, f.part.0, f.lto_priv.0) is named by the
  // function: no name of the source has a dot, and no mangled name either.
  char whole[fname_max];
  const char *linkage = symbol;
  if (symbol && std::strchr(symbol, '.') && symbol[0] != '.') {
    std::snprintf(whole, sizeof whole, "%.*s", static_cast<int>(std::strcspn(symbol, ".")), symbol);
    linkage = whole;
  }
  if (linkage && linkage[0] == '_' && linkage[1] == 'Z' && found.demangle) {
    int status = -1;
    char *d = found.demangle(linkage, nullptr, nullptr, &status);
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

struct line_writer {
  FILE *out;
  int number;          // the next line's number
  std::uintptr_t ip;   // the physical frame's code address
};

static void write_function(void *ctx, const dwarf_function &f) {
  line_writer &w = *static_cast<line_writer *>(ctx);
  char name[fname_max];
  show_name(name, f.linkage, f.name);
  frame_line(w.out, w.number++, w.ip, name, f.inlined, f.file, f.line);
}

// ===== The hot parts of split functions =====
// The compiler puts a site's call into the monitor in its function's cold
// part (f.cold), which only the full symbol table names.  Each site that
// calls from there notes where its test lies in the hot part; a table of
// single words, each the low 40 bits of a return address and the distance
// (24 bits, signed) to that test, keeps them, so that a name is found by
// the hot address.  A word is read and written whole; a hint is taken only
// within the return address's own object.

// (The table and bt_note_code, which a site's entry calls inline, are in
// backtrace.h.)
namespace backtrace_owner {
std::atomic<std::uint64_t> code_hints[code_slots];
}
using backtrace_owner::code_slot;
using backtrace_owner::tag_mask;

static bool code_hint(std::uintptr_t ret, std::uintptr_t *hot) {
  std::uint64_t word = code_slot(ret).load(std::memory_order_relaxed);
  if (word == 0 || word >> 24 != (ret & tag_mask)) return false;
  std::int64_t delta = static_cast<std::int64_t>(word << 40) >> 40;  // sign-extended
  *hot = ret + static_cast<std::uintptr_t>(delta);
  return true;
}

// The lines of one physical frame; returns the next frame number.
static int frame_lines(FILE *out, int number, const frame &f) {
  // A return address is looked up one byte back, within the call.
  std::uintptr_t look = f.exact ? f.ip : f.ip - 1;
  line_writer w = {out, number, f.ip};
  if (dwarf_functions(look, write_function, &w)) return w.number;
  char symbol[fname_max] = "", name[fname_max] = "";
  int k = object_at(objects, look);
  std::uintptr_t hot;
  if (object_symbol(objects, k, look, symbol, sizeof symbol) ||
      (!f.exact && code_hint(f.ip, &hot) && object_at(objects, hot) == k &&
       object_symbol(objects, k, hot, symbol, sizeof symbol)))
    show_name(name, symbol, nullptr);
  frame_line(out, number, f.ip, name, false, nullptr, 0);
  return number + 1;
}

// The frames of a list that a backtrace shows, from the one whose code
// address is `first` (all when none has it) outward: in dbg_init's thread up
// to the frame of dbg_init's caller, in another thread up to its start
// function (the C library's frames that started it left out).  Sets *to one
// past the last.
static int frames_from(const frame_list &list, std::uintptr_t first, bool init_thread, int *to) {
  int from = 0;
  while (from < list.n && list.f[from].ip != first) from++;
  if (from == list.n) from = 0;
  *to = list.n;
  if (init_thread && init_cfa) {
    for (int i = from; i < list.n; i++)
      if (list.f[i].cfa >= init_cfa) {
        *to = i + 1;
        break;
      }
  } else if (!list.cut && *to - from > 1) {
    // Only a walk that reached the thread's outermost frame ends in the C
    // library's thread start, and in the frames of whatever stands in for its
    // pthread_create (a sanitizer starts each thread through a function of
    // its own), which come before the start function.
    int libc = object_at(objects, found.libc_fn);
    int creator = object_at(objects, found.create_fn);
    while (*to - from > 1 && libc >= 0 && object_at(objects, list.f[*to - 1].ip) == libc) (*to)--;
    if (creator == object_at(objects, list.f[from].ip)) creator = -1;  // the host's own wrapper
    while (*to - from > 1 && creator >= 0 && creator != libc &&
           object_at(objects, list.f[*to - 1].ip) == creator)
      (*to)--;
  }
  return from;
}

// True when a frame of the list from `from` on is dbg_init's caller's.
static bool ends_at_init(const frame_list &list, int from) {
  for (int i = from; i < list.n; i++)
    if (list.f[i].cfa >= init_cfa) return true;
  return false;
}

static frame_list frames;  // one backtrace at a time: at the prompt, or at a crash

// Writes the frames of a list from the one at code address `first` outward
// (the code objects read for its walk).
static void write_frames(FILE *out, const frame_list &list, std::uintptr_t first, bool init_thread) {
  int to;
  int from = frames_from(list, first, init_thread, &to);
  bool more = to - from > frames_shown || (list.cut && to == list.n);
  // The walk broke before the frame where a backtrace of this thread ends.
  bool broken = list.broken && to == list.n && !(init_thread && init_cfa && ends_at_init(list, from));
  if (to - from > frames_shown) to = from + frames_shown;
  int number = 0;
  for (int i = from; i < to; i++) number = frame_lines(out, number, list.f[i]);
  if (more) std::fputs("\n(more frames not shown)", out);
  else if (broken) std::fputs("\n(the stack cannot be read further)", out);
}

// after_trap: the frame at `first` goes on right after the instruction that
// trapped, and is looked up as a return address.
static void write_backtrace(FILE *out, const unwind_regs &start, std::uintptr_t first, bool after_trap) {
  unwind(&frames, start);
  if (after_trap)
    for (int i = 0; i < frames.n; i++)
      if (frames.f[i].ip == first) {
        frames.f[i].exact = false;
        break;
      }
  write_frames(out, frames, first, thread_id() == init_thread_id);
}

DBG_FRAME void backtrace_stopped() {
  objects_read(&objects);
  unwind_regs here;
  unwind_regs_here(&here);
  write_backtrace(dbg_stream, here, stop_return, stop_after_trap);
}

// The frame of a watched write, at every report: the code objects (a read of
// /proc/self/maps) are read only when the debugging information does not
// know the address.
void backtrace_frame(FILE *out, void *pc) {
  const frame f = {reinterpret_cast<std::uintptr_t>(pc), 0, false};
  line_writer w = {out, 0, f.ip};
  if (dwarf_functions(f.ip - 1, write_function, &w)) return;
  objects_read(&objects);
  frame_lines(out, 0, f);
}

// ===== Other threads' backtraces =====

// What a waiting thread is asked for: its frames, unwound on its own stack.
struct held_frames {
  std::uintptr_t first;  // where its checkpoint returns into the host
  bool init_thread;      // it is dbg_init's thread
};

DBG_FRAME static void unwind_held(void *arg) {
  held_frames &h = *static_cast<held_frames *>(arg);
  unwind_regs here;
  unwind_regs_here(&here);
  unwind(&frames, here);
  h.first = entry_return;
  h.init_thread = thread_id() == init_thread_id;
}

// The backtrace of waiting thread tid; false when no thread tid waits.
static bool write_held(int tid) {
  held_frames h = {0, false};
  objects_read(&objects);
  if (!run_in_waiting_thread(tid, unwind_held, &h)) return false;
  write_frames(dbg_stream, frames, h.first, h.init_thread);
  return true;
}

void backtrace_thread(int tid) {
  if (tid == thread_id()) backtrace_stopped();
  else if (!write_held(tid)) std::fprintf(dbg_stream, "\nNo thread %d at a checkpoint", tid);
}

void backtrace_all(const char *label) {
  std::fprintf(dbg_stream, "\nTHREAD %d %s", thread_id(), label ? label : "(null)");
  backtrace_stopped();
  // Every waiting thread, a page of them at a time.
  static held_thread held[64];
  static int shown[1024];
  int n_shown = 0;
  shown[n_shown++] = thread_id();
  constexpr int page = sizeof held / sizeof held[0];
  for (int done = 0, n = page; n == page; done += n) {
    n = waiting_threads(held, page, done);
    for (int i = 0; i < n; i++) {
      std::fprintf(dbg_stream, "\nTHREAD %d %s", held[i].tid, held[i].label);
      write_held(held[i].tid);  // one that has gone on meanwhile shows no frame
      if (n_shown < 1024) shown[n_shown++] = held[i].tid;
    }
  }
  backtrace_others(shown, n_shown);  // then the threads that are at no checkpoint
}

void backtrace_from(FILE *out, void *context) {
  objects_read(&objects);
  unwind_regs start;
  unwind_regs_from_context(context, &start);
  write_backtrace(out, start, start.r[unwind_pc], false);
}

}  // namespace monitor

namespace monitor {

// ===== A thread's frames from a register set =====
// The frames of a thread that is not this one, from its program counter,
// stack pointer and frame pointer (where known), reading its stack only
// through `read` (a copy of the stack, or the safe reads).  The walk follows
// the frame-pointer chain, which the library's target gives every host; a
// thread caught inside a system call, whose frame pointer the kernel does
// not tell, is first found in its stack: the first frame record above its
// stack pointer whose chain holds, the return addresses into code below it
// being the frames of the calls in between.

// True when the instruction before ret is a call: what a return address is.
static bool after_call(const stack_reader &read, std::uintptr_t ret) {
  if (ret < 8 || object_at(objects, ret - 1) < 0) return false;
#if defined(__x86_64__)
  unsigned char b[8];
  if (read.read(read.ctx, b, ret - 8, 8) != 8) return false;
  if (b[3] == 0xE8) return true;  // call rel32
  // call *r/m: FF /2, with 0 to 5 bytes of operand after the ModRM byte.
  for (int len = 2; len <= 7; len++)
    if (b[8 - len] == 0xFF && ((b[9 - len] >> 3) & 7) == 2) return true;
  return false;
#elif defined(__aarch64__)
  std::uint32_t insn;
  if (read.read(read.ctx, &insn, ret - 4, 4) != 4) return false;
  return (insn & 0xFC000000u) == 0x94000000u || (insn & 0xFFFFFC1Fu) == 0xD63F0000u;
#else
  (void)read;
  return true;
#endif
}

static bool read_word(const stack_reader &read, std::uintptr_t at, std::uintptr_t *w) {
  return read.read(read.ctx, w, at, sizeof *w) == sizeof *w;
}

// A frame record at fp: readable, and its return address follows a call.
static bool frame_record(const stack_reader &read, std::uintptr_t fp, std::uintptr_t sp) {
  std::uintptr_t next, ret;
  if (fp < sp || fp % sizeof(void *) || !read_word(read, fp, &next) ||
      !read_word(read, fp + sizeof(void *), &ret))
    return false;
  return after_call(read, ret);
}

// True when the saved frame pointer of the record at fp leads on: to 0 (the
// outermost), or to a record higher up the same stack.
static bool leads_on(const stack_reader &read, std::uintptr_t fp, std::uintptr_t *next) {
  if (!read_word(read, fp, next)) return false;
  return *next == 0 || (*next > fp && *next - fp < (1u << 24));
}

static void walk_chain(const stack_reader &read, std::uintptr_t fp, std::uintptr_t sp,
                       frame_list *list) {
  while (list->n < frames_most && fp && frame_record(read, fp, sp)) {
    std::uintptr_t next = 0, ret = 0;
    read_word(read, fp + sizeof(void *), &ret);
    list->f[list->n++] = {ret, fp + 2 * sizeof(void *), false};
    if (!leads_on(read, fp, &next)) break;
    sp = fp;
    fp = next;
  }
  list->cut = list->n == frames_most;
}

static frame_list other_frames;  // one thread's at a time

// The walk by the call-frame information (unwinder.h), through `read`.
static void unwind_other(frame_list *list, const register_set &regs, const stack_reader &read) {
  list->n = 0;
  list->cut = false;
  list->broken = unwind_stack(objects, regs.full, read.read, read.ctx, add_frame, list) ==
                 unwind_end::broken;
}

void backtrace_regs(FILE *out, const register_set &regs, const stack_reader &read) {
  objects_read(&objects);
  frame_list &list = other_frames;
  // The call-frame information first.  A walk that breaks (code without
  // it, or a frame pointer that the kernel did not tell for a thread in a
  // system call) is tried again by the frame pointers; the longer one is
  // shown.
  static frame_list by_cfi;
  if (unwind_supported) {
    unwind_other(&by_cfi, regs, read);
    if (by_cfi.n > 0) by_cfi.f[0].exact = true;
    if (!by_cfi.broken) {
      write_frames(out, by_cfi, by_cfi.f[0].ip, false);
      return;
    }
  }
  list.n = 0;
  list.cut = false;
  list.broken = false;
  // Frame 0 is where the thread is: its line is the instruction's own.
  list.f[list.n++] = {regs.pc, regs.sp, true};
  if (regs.fp_known) {
#if defined(__aarch64__)
    // A leaf that keeps its return address in the link register.
    if (regs.lr && (!regs.fp || !frame_record(read, regs.fp, regs.sp)) && after_call(read, regs.lr))
      list.f[list.n++] = {regs.lr, regs.sp, false};
#endif
    walk_chain(read, regs.fp, regs.sp, &list);
  } else {
    // In a system call: the return addresses above the stack pointer, up
    // to the first that is the upper half of a frame record (the saved frame
    // pointer right below it) that leads to another record; from there the
    // chain.
    constexpr std::uintptr_t scan = 16 * 1024;
    for (std::uintptr_t at = regs.sp; at < regs.sp + scan && list.n < frames_most;
         at += sizeof(void *)) {
      std::uintptr_t w, fp = at - sizeof(void *), next;
      if (!read_word(read, at, &w) || !after_call(read, w)) continue;
      if (fp >= regs.sp && leads_on(read, fp, &next) && next != 0 &&
          frame_record(read, next, fp)) {
        walk_chain(read, fp, regs.sp, &list);
        break;
      }
      list.f[list.n++] = {w, at + sizeof(void *), false};
    }
  }
  if (unwind_supported && by_cfi.n >= list.n) {
    write_frames(out, by_cfi, by_cfi.f[0].ip, false);
    return;
  }
  write_frames(out, list, regs.pc, false);
}

}  // namespace monitor
