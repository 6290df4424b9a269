// SPDX-License-Identifier: MIT
// unwinder.h -- the unwinder: the frames of a stack from a set of registers,
// by the call-frame information of the modules (.eh_frame_hdr, .eh_frame),
// which it parses itself.  It reads nothing but through a reader that the
// caller gives (the safe reads for this process's own memory, or a copy of
// another thread's stack), never an instruction, and a code address is
// looked up only once it lies in the code of a module.  A frame that cannot
// be unwound ends the walk, which says so.
#ifndef MONITOR_UNWINDER_H
#define MONITOR_UNWINDER_H

#include <cstddef>
#include <cstdint>

#include "modules.h"

namespace monitor {

// The registers by their DWARF numbers on this machine: the program counter,
// the stack pointer and the frame pointer, and the rest that the call-frame
// information may name.
#if defined(__x86_64__)
constexpr int unwind_regs_count = 17;  // rax rdx rcx rbx rsi rdi rbp rsp r8-r15 rip
constexpr int unwind_pc = 16, unwind_sp = 7, unwind_fp = 6;
constexpr bool unwind_supported = true;
#else
constexpr int unwind_regs_count = 3;  // no call-frame information read: the first frame only
constexpr int unwind_pc = 0, unwind_sp = 1, unwind_fp = 2;
constexpr bool unwind_supported = false;
#endif

// A register set: where a frame's code is, and the registers there.
struct unwind_regs {
  std::uintptr_t r[unwind_regs_count];  // by DWARF number
  std::uint32_t known;                   // bit n: r[n] holds the register's value
  bool exact;  // r[unwind_pc] is the instruction itself (where a signal struck, or where
               // the registers were taken), not a return address just after a call
};

// Reads n bytes at address src into dst; returns the count read (fewer where
// the memory cannot be read).  Every read of the unwinder goes through it:
// the stack's and the modules' (their headers and call-frame information).
typedef std::size_t (*unwind_read_fn)(void *ctx, void *dst, std::uintptr_t src, std::size_t n);
// This process's own memory, through the safe reads (ctx unused).
std::size_t unwind_read_self(void *ctx, void *dst, std::uintptr_t src, std::size_t n);

// One frame: its code address and its stack pointer.
struct unwind_frame {
  std::uintptr_t pc;  // a return address, or (exact) the instruction where the frame stands
  std::uintptr_t sp;  // the frame's stack pointer there (its callee's call-frame address)
  bool exact;         // pc is the instruction itself: its line is pc's, not pc - 1's
};
// Called once per frame, innermost first; false stops the walk.
typedef bool (*unwind_frame_fn)(void *ctx, const unwind_frame &f);

enum class unwind_end {
  outermost,  // the thread's outermost frame was reached
  stopped,    // the callback said to stop
  broken,     // a frame could not be unwound: a code address in no module's code, no
              // call-frame information for it, or a stack that could not be read
};

// Unwinds from the register set `start`, calling `each` for the frame it
// describes and for every caller out from it.  `objects` are the process's
// code objects (objects_read); read memory only through `read`.  A frame
// whose exact code address lies in no module's code (a call through a bad
// function pointer) is taken to be just after the call: its return address
// is the word at its stack pointer.  Allocates nothing, takes no lock, and
// may run in a signal handler; it needs about 16 KiB of stack.
unwind_end unwind_stack(const object_table &objects, const unwind_regs &start, unwind_read_fn read,
                        void *read_ctx, unwind_frame_fn each, void *each_ctx);

// The registers of a signal's context (a ucontext_t, as a handler gets it).
void unwind_regs_from_context(const void *ucontext, unwind_regs *out);

// The registers of the calling function where this is called: the first
// frame of the walk is that function's.
__attribute__((always_inline)) inline void unwind_regs_here(unwind_regs *out) {
#if defined(__x86_64__)
  asm volatile(
      "movq %%rax, 0(%0)\n\t"
      "movq %%rdx, 8(%0)\n\t"
      "movq %%rcx, 16(%0)\n\t"
      "movq %%rbx, 24(%0)\n\t"
      "movq %%rsi, 32(%0)\n\t"
      "movq %%rdi, 40(%0)\n\t"
      "movq %%rbp, 48(%0)\n\t"
      "movq %%rsp, 56(%0)\n\t"
      "movq %%r8, 64(%0)\n\t"
      "movq %%r9, 72(%0)\n\t"
      "movq %%r10, 80(%0)\n\t"
      "movq %%r11, 88(%0)\n\t"
      "movq %%r12, 96(%0)\n\t"
      "movq %%r13, 104(%0)\n\t"
      "movq %%r14, 112(%0)\n\t"
      "movq %%r15, 120(%0)\n\t"
      "leaq 0(%%rip), %%rax\n\t"
      "movq %%rax, 128(%0)"
      :
      : "r"(out->r)
      : "rax", "memory");
  out->known = (1u << unwind_regs_count) - 1;
  out->exact = true;
#else
  out->r[unwind_pc] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  out->r[unwind_sp] = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  out->r[unwind_fp] = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  out->known = 1u << unwind_pc;
  out->exact = false;
#endif
}

}  // namespace monitor

#endif  // MONITOR_UNWINDER_H
