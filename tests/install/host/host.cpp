// SPDX-License-Identifier: MIT
// host.cpp -- a C++ host built with CMake against monitor::monitor, from the
// installed package or from the source tree.  host.c does the same in C;
// both must write the same transcript.
#include <monitor/dbg.h>

#include <cstdint>
#include <iomanip>
#include <iostream>

namespace {

int total;

// One step of work: a check of the frame chain from here out to main, then a
// checkpoint.
__attribute__((noinline)) bool add(int i) {
  bool sound = stk_chk() == 1;
  total += i;
  dbg("add", 1, "i=%d total=%d\n", i, total);
  return sound;
}

// The same check as the last act of a function: kept a call, not turned
// into a jump that would leave this function without a frame.
__attribute__((noinline)) int check() { return stk_chk(); }

}  // namespace

int main() {
  dbg_init();
  dbg("where", 1, "&total = %p\n", static_cast<void *>(&total));
  bool sound = true;
  for (int i = 1; i <= 3; i++) sound = add(i) && sound;
  sound = check() == 1 && sound;
  dbg_out('!');
  std::cout << "\nhost " << MONITOR_VERSION << ": total " << total << ", stack "
            << (sound ? "sound" : "broken") << ", &total = " << std::hex << std::uppercase
            << std::setfill('0') << std::setw(2 * sizeof(void *))
            << reinterpret_cast<std::uintptr_t>(&total) << '\n';
  return 0;
}
