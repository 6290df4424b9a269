// SPDX-License-Identifier: MIT
// watch.cpp -- the watch check of watch modes S, T and A: the three watch
// slots read at a checkpoint, each change reported and taken as the slot's
// old value; and the report's text, which watch mode H's trap writes too.
#include "watch.h"

#include <cstdio>

#include "format.h"
#include "monitor.h"
#include "saferead.h"
#include "settings.h"

namespace monitor {

// The watch report of a change at ptr from old to now.
void watch_report(std::int32_t old, std::int32_t now, void *ptr) {
  std::fputs("\nWATCH: ", dbg_stream);
  std::fprintf(dbg_stream, " %s old = %lx, new = %lx", atext(ptr).s,
               static_cast<unsigned long>(static_cast<std::uint32_t>(old)),
               static_cast<unsigned long>(static_cast<std::uint32_t>(now)));
}

void wtch_rpt(std::int32_t old, void *ptr) {
  std::int32_t now = 0;
  safe_read(&now, ptr, sizeof now);
  watch_report(old, now, ptr);
}

int watch() {
  void *const addr[3] = {watch_addr(0), watch_addr(1), watch_addr(2)};
  std::int32_t *const old[3] = {&watch_old(0), &watch_old(1), &watch_old(2)};
  std::int32_t now[3];
  bool ok[3];
  safe_read_words(addr, now, ok);
  int result = 1;
  for (int i = 0; i < 3; i++) {
    // A slot that is off, or whose memory cannot be read, counts as unchanged.
    if (!addr[i] || !ok[i] || now[i] == *old[i]) continue;
    result = 0;
    wtch_rpt(*old[i], addr[i]);
    *old[i] = now[i];
  }
  return result;
}

}  // namespace monitor
