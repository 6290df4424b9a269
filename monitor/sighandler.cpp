// SPDX-License-Identifier: MIT
// sighandler.cpp -- whether the calling thread runs inside a signal handler:
// its alternate stack in use, or a kernel's signal frame on its stack.
#include "sighandler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "monitor.h"
#include "saferead.h"

namespace monitor {

#if defined(__x86_64__)

// The kernel's flag for an action with a restorer (<asm/signal.h>), which the
// C library sets on every handler it installs but does not name.
constexpr int sa_restorer_flag = 0x04000000;

// The kernel's view of a signal's action (the C library's struct differs),
// asked of the kernel itself, so that a library that wraps sigaction (a
// sanitizer's runtime) does not hide the restorer it installed.
struct kernel_action {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long mask;
};

// The restorers of the actions set now, at most a few distinct ones (every
// handler that the C library installs has the same).  A handler of
// SA_RESETHAND is running with the action reset to SIG_DFL, which keeps its
// restorer, so every action that has one counts.
static int handler_restorers(std::uintptr_t (&out)[4]) {
  int n = 0;
  for (int sig = 1; sig < NSIG; sig++) {
    kernel_action ka;
    if (syscall(SYS_rt_sigaction, sig, nullptr, &ka, sizeof ka.mask) != 0) continue;
    if (!(ka.flags & sa_restorer_flag) || !ka.restorer) continue;
    auto r = reinterpret_cast<std::uintptr_t>(ka.restorer);
    bool known = false;
    for (int i = 0; i < n; i++) known = known || out[i] == r;
    if (!known && n < 4) out[n++] = r;
  }
  return n;
}

// The kernel's frame on x86-64: the restorer as the handler's return
// address, then the ucontext: uc_flags, uc_link, uc_stack (3 words), the
// saved registers, of which the stack pointer is the 16th.  The code that
// was interrupted had its stack above the frame, within the room the frame
// takes (the red zone, the saved vector state, the frame itself).
constexpr std::size_t flags_word = 1, rsp_word = 6 + 15;
constexpr std::uintptr_t frame_room = 64 * 1024;

// The live part of the stack above the caller is searched, up to its first
// unreadable word or this far.
constexpr std::size_t search_max = 1024 * 1024;

static bool signal_frame_above(std::uintptr_t from, const std::uintptr_t *restorers, int n) {
  std::uintptr_t chunk[512 + rsp_word + 1];
  constexpr std::size_t step = 512;  // words searched per read; the rest overlaps the next
  for (std::size_t done = 0; done < search_max; done += step * sizeof(std::uintptr_t)) {
    std::uintptr_t at = from + done;
    std::size_t got = safe_read(chunk, reinterpret_cast<const void *>(at), sizeof chunk) /
                      sizeof(std::uintptr_t);
    for (std::size_t i = 0; i + rsp_word < got && i < step; i++) {
      bool restorer = false;
      for (int k = 0; k < n; k++) restorer = restorer || chunk[i] == restorers[k];
      if (!restorer) continue;
      std::uintptr_t frame = at + i * sizeof(std::uintptr_t), sp = chunk[i + rsp_word];
      if (chunk[i + flags_word] < 256 && sp > frame && sp - frame < frame_room) return true;
    }
    if (got < step + rsp_word + 1) return false;  // the end of what can be read
  }
  return false;
}

#endif

// The thread sanitizer takes every signal itself and runs the program's
// handler later, from one of its own calls, with every signal blocked: no
// frame of the kernel's is then on the stack, and the mask tells.
static bool sanitizer_handler() {
#if defined(MONITOR_TSAN_BUILD)
  sigset_t now;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0) return false;
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN) &&  // not the C library's own
        sigismember(&now, sig) == 0)
      return false;
  return true;
#else
  return false;
#endif
}

bool in_signal_handler() {
  stack_t ss;
  if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK)) return true;
  if (sanitizer_handler()) return true;
#if defined(__x86_64__)
  std::uintptr_t restorers[4];
  int n = handler_restorers(restorers);
  if (n == 0) return false;  // no handler could be running
  return signal_frame_above(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), restorers, n);
#else
  return false;
#endif
}

}  // namespace monitor
