/* SPDX-License-Identifier: MIT */
/* main.c -- the program of the README's FetchContent example. */
#include <monitor/dbg.h>
#include <stdio.h>

int main(void) {
  dbg_init();
  dbg("fetched", 1, "from FetchContent\n");
  printf("\ndone\n");
  return 0;
}
