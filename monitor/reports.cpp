// SPDX-License-Identifier: MIT
// reports.cpp -- the STAT status report, and the listings it shares with
// STOP, TRACE and WATCH.
#include "monitor.h"
#include "settings.h"

#include "format.h"
#include "reports.h"
#include "tracefile.h"

namespace monitor {

void list_list(const lst list) {
  std::fputs(list == dbg_stop ? "\nSTOPS AT:" : "\nTRACES AT:", dbg_stream);
  for (int i = 0; i < lst_slots; i++)
    if (list[i][0]) std::fprintf(dbg_stream, "\n %d %s", i + 1, list[i]);
}

void list_watch() {
  std::fprintf(dbg_stream, "\nNOW WATCHING: 1=%s 2=%s 3=%s", atext(watch_addr(0)).s,
               atext(watch_addr(1)).s, atext(watch_addr(2)).s);
}

static void status_lines();

void status(const char *label) {
  std::fprintf(dbg_stream, "\nSTOPPED AT: %s  skip count =%d", label ? label : "(null)",
               dbg_stp_skip);
  status_lines();
}

void status_running() {
  std::fprintf(dbg_stream, "\nRUNNING  skip count =%d", dbg_stp_skip);
  status_lines();
}

static void status_lines() {
  list_list(dbg_stop);
  list_list(dbg_trc);
  list_watch();
  // The letters are taken trace mode first, so that their error reports come
  // in that order, and printed watch mode first.
  int trace = dbg_trc_mode == mode_ring       ? 'R'
              : dbg_trc_mode == mode_journal  ? 'J'
              : dbg_trc_mode == mode_buffered ? 'B'
              : dbg_trc_mode == mode_jsonl    ? 'L'
              : dbg_trc_mode == mode_timeline ? 'P'
                                              : modetoch(dbg_trc_mode);
  int stack = modetoch(dbg_stk_mode);
  int watch = dbg_mon_mode == mode_hardware ? 'H' : modetoch(dbg_mon_mode);
  std::fprintf(dbg_stream, "\nMODES: watch = %c, stack check = %c, trace = %c", watch, stack,
               trace);
  if (trace_kept(dbg_trc_mode)) {
    std::fprintf(dbg_stream, "\nTRACE FILE: %s", trc_name);
    if (const char *cap = trc_cap_word()) std::fprintf(dbg_stream, " cap %s", cap);
  }
  std::fprintf(dbg_stream, "\nTRACE CONTROLS: gran = %d, skip = %d, level = %d", dbg_gran,
               dbg_trc_skip, dbg_level);
}

}  // namespace monitor
