/* SPDX-License-Identifier: MIT */
/* hello.c -- the smallest use of the monitor: dbg_init opens the prompt,
 * and each pass of the loop is a checkpoint.  Try
 *   printf 'LEVEL 1\nSTOP 1 sum\nGO\nQUIT\n' | ./hello */
#include <monitor/dbg.h>
#include <stdio.h>

int main(void) {
  int sum = 0;
  dbg_init();                               /* the operator's first prompt */
  for (int i = 1; i <= 3; i++) {
    sum += i;
    dbg("sum", 1, "i=%d sum=%d\n", i, sum); /* a checkpoint */
  }
  printf("\nsum = %d\n", sum);
  return 0;
}
