// stack.cpp -- the frame-pointer stack walker: the STACK listing, the silent
// link test stk_chk and the per-frame area dump lcl_dmp.
#include "monitor.h"

// A frame record is two pointer-sized words at the frame address: the
// caller's frame address, then the return address.
static std::uintptr_t *own_frame(void *frame_address) {
  return static_cast<std::uintptr_t *>(frame_address);
}

int advframe(std::uintptr_t **frame) {
  std::uintptr_t *f = *frame;
  std::uintptr_t *next = reinterpret_cast<std::uintptr_t *>(f[0]);
  // A link must lead outward and stay within the top frame.  A link that
  // leads back to its own frame would never end the walk: it fails too.
  if (reinterpret_cast<std::uintptr_t>(next) > reinterpret_cast<std::uintptr_t>(dbg_top_stk) ||
      reinterpret_cast<std::uintptr_t>(f) >= reinterpret_cast<std::uintptr_t>(next))
    return 0;
  *frame = next;
  return 1;
}

void sanityerr(std::uintptr_t *val) {
  std::fprintf(dbg_stream, "\nSTACK: Bad frame pointer at %s = %s, %lx", atext(val).s,
               atext(reinterpret_cast<void *>(val[0])).s, static_cast<unsigned long>(val[0]));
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
                   atext(reinterpret_cast<void *>(dbg_frame_ptr[0])).s,
                   atext(reinterpret_cast<void *>(dbg_frame_ptr[1])).s);
    if (!advframe(&dbg_frame_ptr)) {
      sanityerr(dbg_frame_ptr);
      return 0;
    }
  }
  return 1;
}

extern "C" DBG_FRAME int stk_chk(void) {
  if (!dbg_stream) return 0;  // dbg_init has not run: no top frame to walk to
  int sound = stk_dmp(0);
  return sound;
}

extern "C" DBG_FRAME void lcl_dmp(int n) {
  if (!dbg_stream) return;
  dbg_frame_ptr = own_frame(__builtin_frame_address(0));
  if (!skip_three()) return;
  while (below_top(dbg_frame_ptr) && n != 0) {
    if (n > 0) n--;  // a negative n sets no limit
    std::uintptr_t *next = dbg_frame_ptr;
    if (!advframe(&next)) {
      sanityerr(dbg_frame_ptr);
      return;
    }
    long words = static_cast<long>(next - dbg_frame_ptr);
    long bytes = (words - 2) * static_cast<long>(sizeof(std::uintptr_t));
    if (bytes > INT16_MAX) bytes = INT16_MAX;
    fmat_hex(reinterpret_cast<unsigned char *>(dbg_frame_ptr + 2),
             static_cast<std::int16_t>(bytes));
    dbg_frame_ptr = next;
  }
}
