// SPDX-License-Identifier: MIT
// main.cpp -- a C++ program with checkpoints: the sum of a vector, each step
// a checkpoint at level 1 and the result one at level 0.
#include <monitor/dbg.h>

#include <cstdio>
#include <vector>

int main() {
  std::vector<int> values = {3, 1, 4, 1, 5};
  dbg_init();
  int sum = 0;
  for (int v : values) {
    sum += v;
    dbg("step", 1, "v=%d sum=%d\n", v, sum);
  }
  dbg("result", 0, "sum=%d\n", sum);
  std::printf("\nsum = %d\n", sum);
  return 0;
}
