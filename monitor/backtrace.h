// SPDX-License-Identifier: MIT
// backtrace.h -- BT and the crash report's backtrace: a thread's frames,
// unwound by the call-frame information (unwinder.h), each named with its function, file
// and line (dwarf.h), or by its exported symbol (modules.h).  A backtrace
// begins at the frame that holds the prompt's checkpoint: the one that dbg
// or dbg_init returns to.
#ifndef MONITOR_BACKTRACE_H
#define MONITOR_BACKTRACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "unwinder.h"

namespace monitor {

// dbg, before its prompt: the return address into the host.
void bt_note_stop(void *return_address);
// dbg_init: its return address, and its own call-frame address (the frame
// above it, its caller's, is the outermost of its thread's backtraces).
void bt_note_init(void *return_address, void *cfa);
// BT: the stopped thread's frames, on the console.
void backtrace_stopped();
// A trap's prompt: pc is where the thread goes on, right after the
// instruction that trapped, which is the one whose line BT shows.
void bt_note_trap(void *pc);
// The lines of the one frame whose code goes on at pc, right after an
// instruction (a return address, a trap's): "\n#0 ..." as BT writes it.
void backtrace_frame(FILE *out, void *pc);
// A checkpoint that is not silent, before it may wait: where it returns into
// the host, where the backtrace of this thread begins while it waits.
void bt_note_entry(void *return_address);
// A site's call into the monitor from its function's cold part (which the
// dynamic symbol table does not name): `hot`, the site's test in the
// function's hot part, names the frame of this return address.
// (backtrace.cpp's table of hints: see "The hot parts of split functions".)
namespace backtrace_owner {
constexpr int code_slots = 256;
constexpr std::uint64_t tag_mask = (std::uint64_t{1} << 40) - 1;
extern std::atomic<std::uint64_t> code_hints[code_slots];
inline std::atomic<std::uint64_t> &code_slot(std::uintptr_t ret) {
  return code_hints[(ret ^ (ret >> 9)) % code_slots];
}
}  // namespace backtrace_owner
inline void bt_note_code(void *return_address, const void *hot) {
  std::uintptr_t ret = reinterpret_cast<std::uintptr_t>(return_address);
  std::intptr_t delta = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(hot) - ret);
  if (!hot || delta < -(std::intptr_t{1} << 23) || delta >= (std::intptr_t{1} << 23)) return;
  std::uint64_t word =
      (ret & backtrace_owner::tag_mask) << 24 | (static_cast<std::uint64_t>(delta) & 0xffffff);
  std::atomic<std::uint64_t> &slot = backtrace_owner::code_slot(ret);
  if (slot.load(std::memory_order_relaxed) != word) slot.store(word, std::memory_order_relaxed);
}
// BT n: the frames of thread n (the kernel's id, as THREADS lists it): the
// prompt's own, or one that waits at a checkpoint, which unwinds its own
// stack when asked; else "No thread n at a checkpoint".
void backtrace_thread(int tid);
// BT *: every held thread's frames, the prompt's own first (its checkpoint's
// label is `label`), each after a line "THREAD id label".
void backtrace_all(const char *label);
// The frames of this thread from the registers of a signal's context (a
// ucontext_t: where the signal struck) outward, into out.
void backtrace_from(FILE *out, void *context);

// ===== Another thread's frames, while it runs =====

// Where a thread is: its program counter, stack pointer, and frame pointer
// (fp_known: the frame pointer and the link register are its own; a thread
// in a system call, whose kernel tells only the first two, has none).
struct register_set {
  std::uintptr_t pc, sp, fp, lr;
  bool fp_known;
  unwind_regs full;  // the same for the unwinder, with every register known
};
// Reads of the thread's memory: n bytes at addr into dst, the count read.
struct stack_reader {
  std::size_t (*read)(void *ctx, void *dst, std::uintptr_t addr, std::size_t n);
  void *ctx;
};
// The thread's frames from regs outward, in BT's format, reading its stack
// only through `read`; frame 0 is looked up at the program counter itself.
void backtrace_regs(FILE *out, const register_set &regs, const stack_reader &read);
// BT, BT n and BT * in a non-stop session (threadstacks.cpp): `arg` is ""
// (the program's main thread), a thread id or "*".
void backtrace_running(const char *arg);
// BT * at a stop: after the held threads, every other one of the host
// (threadstacks.cpp).
void backtrace_others(const int *shown, int n);
// The crash report, after the crashing thread's frames: every other thread
// of the host as BT * shows it, into out (and the same text into also,
// when not null), within about a second in all (threadstacks.cpp).
// Allocates nothing and waits on no lock.
void backtrace_fault_others(FILE *out, FILE *also = nullptr);

// Finds and loads what a backtrace needs to name frames (the demangler,
// libdw) and the addresses it compares frames with.  Tried once.  It calls
// dlsym and dlopen, which take the dynamic loader's lock: a thread held at a
// checkpoint inside dlopen (in a constructor) holds that lock until the
// prompt closes, so this runs only where no thread is held and the caller
// holds no lock of the monitor: at dbg_init before its prompt, and in a
// checkpoint about to stop before it takes the monitor's lock.  A backtrace
// itself never calls into the loader.
void bt_load();
// True once bt_load has run.
bool bt_loaded();
// bt_load where another thread may hold the loader's lock (a checkpoint
// about to stop, a prompt): at once when the caller is the process's only
// thread; else from a thread of its own, waited for at most half a second,
// so that a loader's lock held up (a constructor held at a checkpoint)
// holds up nothing but the names, which come once it is free.  Allocates
// (a thread) only when the process has other threads.
void bt_load_soon();

// In a child of fork(): the lock of the loading made anew (a thread of the parent
// may have been loading; the child loads again if it had not finished).
void bt_after_fork();

}  // namespace monitor

#endif  // MONITOR_BACKTRACE_H
