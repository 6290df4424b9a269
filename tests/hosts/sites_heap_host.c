/* SPDX-License-Identifier: MIT */
/* sites_heap_host.c -- checkpoints whose labels lie on the heap in blocks of
 * exactly their size, through the macro and through the function, for
 * valgrind --partial-loads-ok=no: the matcher reads no byte past a NUL. */
#include <monitor/dbg.h>

#include <stdlib.h>
#include <string.h>

int main(void) {
  static const char *const texts[] = {"", "a", "dijkstra_relax_edge_update_distance_a_",
                                      "dijkstra_relax_edge_update_distanc", "x*?", "xy"};
  unsigned k;
  int level;
  dbg_init();
  for (k = 0; k < sizeof texts / sizeof texts[0]; k++) {
    size_t n = strlen(texts[k]) + 1;
    char *heap = malloc(n);
    if (!heap) return 1;
    memcpy(heap, texts[k], n);
    for (level = -1; level < 7; level++) {
      dbg(heap, level, NULL);
      (dbg)(heap, level, NULL);
    }
    free(heap);
  }
  return 0;
}
