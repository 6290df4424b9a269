/* SPDX-License-Identifier: MIT */
/* survive_plugin.c -- a shared object with one stop, built twice with the
 * same code and a label of its own (SURVIVE_LABEL): survive_plugin_a and
 * survive_plugin_b.  The monitor is the host's (it exports it). */
#include <monitor/dbg.h>

static volatile int sink;

__attribute__((visibility("default"))) void survive_plugin_stop(void) {
  dbg(SURVIVE_LABEL, 0, "in the plugin\n");
  sink++;
}
