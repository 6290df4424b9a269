/* SPDX-License-Identifier: MIT */
/* tail_host.c -- a host built with nothing but the flags that the monitor's
 * CMake target passes on, whose checkpoint and whose stk_chk are the last
 * calls of their functions.  It prints its own frame and return addresses in
 * the monitor's address format, for the test to build the expected walk. */
#include <inttypes.h>
#include <monitor/dbg.h>
#include <stdint.h>
#include <stdio.h>

static void show(const char *name, void *p) {
  printf("%s=%0*" PRIXPTR "\n", name, (int)(2 * sizeof(void *)), (uintptr_t)p);
}

__attribute__((noinline)) void step(void) {
  show("step", __builtin_frame_address(0));
  show("ret", __builtin_return_address(0));
  dbg("step", 1, "in step");
}

__attribute__((noinline)) int check(void) { return stk_chk(); }

int main(void) {
  show("main", __builtin_frame_address(0));
  dbg_init();
  step();
  printf("\ncheck %d\n", check());
  return 0;
}
