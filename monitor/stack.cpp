// SPDX-License-Identifier: MIT
// stack.cpp -- the frame-pointer stack walker: the STACK listing, the silent
// link test stk_chk and the per-frame area dump lcl_dmp.
#include <pthread.h>

#include <cstring>

#include "monitor.h"
#include "dump.h"
#include "format.h"
#include "stack.h"
#include "threads.h"

namespace monitor {

bool host_without_frame_pointers;

std::uintptr_t *stack_owner::top;
__thread std::uintptr_t *dbg_frame_ptr;

void stack_start(std::uintptr_t *top) { stack_owner::top = top; }

// A frame record is two pointer-sized words at the frame address: the
// caller's frame address, then the return address.
static std::uintptr_t *own_frame(void *frame_address) {
  return static_cast<std::uintptr_t *>(frame_address);
}

static std::uintptr_t addr_of(const std::uintptr_t *p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

// Word i of the record at frame f.  A damaged link may lead anywhere within
// the live stack: off word alignment, or into the guard bytes around a
// caller's local array that the address sanitizer watches.  The word is copied
// byte-wise and unchecked, so that such a walk ends with the bad-link message
// rather than a sanitizer report.
__attribute__((no_sanitize("address"))) static std::uintptr_t frame_word(const std::uintptr_t *f,
                                                                         int i) {
  std::uintptr_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char *>(f) + i * sizeof w, sizeof w);
  return w;
}

// Where this thread's walk ends.  In dbg_init's thread, at the frame that
// dbg_init recorded.  In any other thread, at the outermost frame whose
// record lies in the thread's own stack: a thread has no frame of dbg_init's
// caller, and the C library's thread start may keep no frame pointer, so a
// link of 0 or one that leaves the stack ends the walk there.
struct walk_bounds {
  bool own_stack;      // a thread other than dbg_init's
  std::uintptr_t lo;   // its stack: the lowest address
  std::uintptr_t hi;   // and the address just above it
};
static thread_local walk_bounds bounds;

static void find_bounds() {
  bounds = {false, 0, 0};
  if (thread_id() == init_thread_id) return;
  bounds.own_stack = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;  // no stack known: walk nothing
  void *addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    bounds.lo = addr_of(static_cast<std::uintptr_t *>(addr));
    bounds.hi = bounds.lo + size;
  }
  pthread_attr_destroy(&attr);
}

// True when a whole frame record at f lies in this thread's stack.
static bool in_stack(std::uintptr_t f) {
  return f >= bounds.lo && f < bounds.hi && bounds.hi - f >= 2 * sizeof(std::uintptr_t);
}

enum : int { link_bad = 0, link_followed = 1, walk_ended = 2 };

static int advframe(std::uintptr_t **frame) {
  std::uintptr_t f = addr_of(*frame);
  std::uintptr_t next = frame_word(*frame, 0);
  if (bounds.own_stack) {
    if (next == 0 || !in_stack(next)) return walk_ended;
    if (f >= next) return link_bad;
  } else if (next > addr_of(dbg_top_stk) || f >= next) {
    // A link must lead outward and stay within the top frame.  A link that
    // leads back to its own frame would never end the walk: it fails too.
    return link_bad;
  }
  *frame = reinterpret_cast<std::uintptr_t *>(next);
  return link_followed;
}

static void sanityerr(std::uintptr_t *val) {
  std::uintptr_t link = frame_word(val, 0);
  std::fprintf(dbg_stream, "\nSTACK: Bad frame pointer at %s = %s, %lx", atext(val).s,
               atext(reinterpret_cast<void *>(link)).s, static_cast<unsigned long>(link));
}

// True while the walk has frames left to show: below the top frame in
// dbg_init's thread; in another thread until a link ends the walk.
static bool below_top(const std::uintptr_t *frame) {
  return bounds.own_stack || addr_of(frame) < addr_of(dbg_top_stk);
}

// Steps from the walker's own frame past itself, its caller and its caller's
// caller: link_followed, or what ended the walk (after the report of a
// broken link).
static int skip_three() {
  for (int i = 0; i < 3; i++) {
    int step = advframe(&dbg_frame_ptr);
    if (step == link_bad) sanityerr(dbg_frame_ptr);
    if (step != link_followed) return step;
  }
  return link_followed;
}

int stack_walk(void *frame, int mode) {
  find_bounds();
  dbg_frame_ptr = own_frame(frame);
  int step = skip_three();
  while (step == link_followed && below_top(dbg_frame_ptr)) {
    if (mode == 1)
      std::fprintf(dbg_stream, "\nFP: %s Next FP: %s Ret.addr.: %s", atext(dbg_frame_ptr).s,
                   atext(reinterpret_cast<void *>(frame_word(dbg_frame_ptr, 0))).s,
                   atext(reinterpret_cast<void *>(frame_word(dbg_frame_ptr, 1))).s);
    step = advframe(&dbg_frame_ptr);
    if (step == link_bad) sanityerr(dbg_frame_ptr);
  }
  return step != link_bad;
}

DBG_FRAME int stk_dmp(int mode) {
  int sound = stack_walk(__builtin_frame_address(0), mode);
  __asm__ volatile("" : "+r"(sound));  // no tail call: the walk starts in this frame
  return sound;
}

extern "C" DBG_FRAME int stk_chk(void) {
  if (!dbg_stream) return 0;  // dbg_init has not run: no top frame to walk to
  errno_keeper keep;
  int sound = stk_dmp(0);
  return sound;
}

extern "C" DBG_FRAME void lcl_dmp(int n) {
  if (!dbg_stream) return;
  errno_keeper keep;
  find_bounds();
  dbg_frame_ptr = own_frame(__builtin_frame_address(0));
  if (skip_three() != link_followed) return;
  while (below_top(dbg_frame_ptr) && n != 0) {
    if (n > 0) n--;  // a negative n sets no limit
    std::uintptr_t *next = dbg_frame_ptr;
    int step = advframe(&next);
    if (step == link_bad) sanityerr(dbg_frame_ptr);
    if (step != link_followed) return;  // the outermost frame has no area to the next
    // Whole words from this frame to the next, as a signed count.
    long words = static_cast<long>(addr_of(next) - addr_of(dbg_frame_ptr)) /
                 static_cast<long>(sizeof(std::uintptr_t));
    long bytes = (words - 2) * static_cast<long>(sizeof(std::uintptr_t));
    if (bytes > INT16_MAX) bytes = INT16_MAX;
    fmat_hex(reinterpret_cast<unsigned char *>(addr_of(dbg_frame_ptr) + 2 * sizeof(std::uintptr_t)),
             static_cast<std::int16_t>(bytes));
    dbg_frame_ptr = next;
  }
}

}  // namespace monitor

// Called by the constructor that <monitor/dbg.h> gives every object of a
// host built with MONITOR_NO_FRAME_POINTERS (the package's
// MONITOR_FRAME_POINTERS=OFF).
extern "C" void dbg_site_no_frame_pointers_(void) {
  __atomic_store_n(&monitor::host_without_frame_pointers, true, __ATOMIC_RELAXED);
}
