/* SPDX-License-Identifier: MIT */
/* lto_host.c -- a host built with -O3 -flto, where the compiler splits the
 * function of a checkpoint into a hot part and a cold part (call.cold) and
 * specializes it (call.isra.0, call.constprop.0): BT names the frame by the
 * host's function and the checkpoint's line all the same. */
#include <monitor/dbg.h>

#include <stdlib.h>
#include <string.h>

struct request {
  int id;
  const char *name;
  int size;
};

static volatile int sink;

/* Only one field of *r is used: the compiler passes it alone (isra). */
__attribute__((noinline)) static int call(const struct request *r, int round) {
  int sum = 0;
  for (int i = 0; i < r->size; i++) sum += i * round;
  if (__builtin_expect(sum == 12345, 0)) return -1;
  dbg("lto_stop", 1, "round %d\n", round);
  sink = sum;
  return sum;
}

int main(int argc, char **argv) {
  (void)argv;
  struct request r = {1, "r", 4 + argc};
  dbg_init();
  for (int round = 0; round < 3; round++) call(&r, round);
  return sink == 0;
}
