// stack.cpp -- the frame-pointer stack walker: the STACK listing, the silent
// link test stk_chk and the per-frame area dump lcl_dmp.
#include <cstring>

#include "monitor.h"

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

int advframe(std::uintptr_t **frame) {
  std::uintptr_t f = addr_of(*frame);
  std::uintptr_t next = frame_word(*frame, 0);
  // A link must lead outward and stay within the top frame.  A link that
  // leads back to its own frame would never end the walk: it fails too.
  if (next > addr_of(dbg_top_stk) || f >= next) return 0;
  *frame = reinterpret_cast<std::uintptr_t *>(next);
  return 1;
}

void sanityerr(std::uintptr_t *val) {
  std::uintptr_t link = frame_word(val, 0);
  std::fprintf(dbg_stream, "\nSTACK: Bad frame pointer at %s = %s, %lx", atext(val).s,
               atext(reinterpret_cast<void *>(link)).s, static_cast<unsigned long>(link));
}

static bool below_top(const std::uintptr_t *frame) {
  return reinterpret_cast<std::uintptr_t>(frame) < reinterpret_cast<std::uintptr_t>(dbg_top_stk);
}

// Steps from the walker's own frame past itself, its caller and its caller's
// caller; false (after the report) when one of those links is broken.
static bool skip_three() {
  for (int i = 0; i < 3; i++) {
    if (!advframe(&dbg_frame_ptr)) {
      sanityerr(dbg_frame_ptr);
      return false;
    }
  }
  return true;
}

DBG_FRAME int stk_dmp(int mode) {
  dbg_frame_ptr = own_frame(__builtin_frame_address(0));
  if (!skip_three()) return 0;
  while (below_top(dbg_frame_ptr)) {
    if (mode == 1)
      std::fprintf(dbg_stream, "\nFP: %s Next FP: %s Ret.addr.: %s", atext(dbg_frame_ptr).s,
                   atext(reinterpret_cast<void *>(frame_word(dbg_frame_ptr, 0))).s,
                   atext(reinterpret_cast<void *>(frame_word(dbg_frame_ptr, 1))).s);
    if (!advframe(&dbg_frame_ptr)) {
      sanityerr(dbg_frame_ptr);
      return 0;
    }
  }
  return 1;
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
  dbg_frame_ptr = own_frame(__builtin_frame_address(0));
  if (!skip_three()) return;
  while (below_top(dbg_frame_ptr) && n != 0) {
    if (n > 0) n--;  // a negative n sets no limit
    std::uintptr_t *next = dbg_frame_ptr;
    if (!advframe(&next)) {
      sanityerr(dbg_frame_ptr);
      return;
    }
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
