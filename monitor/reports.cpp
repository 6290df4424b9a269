// reports.cpp -- the STAT status report and the ? command summary.
#include "monitor.h"

namespace monitor {

void status(const char *label) {
  std::fprintf(dbg_stream, "\nSTOPPED AT: %s  skip count =%d", label ? label : "(null)",
               dbg_stp_skip);
  list_list(dbg_stop);
  list_list(dbg_trc);
  list_watch();
  // The letters are taken trace mode first, so that their error reports come
  // in that order, and printed watch mode first.
  int trace = dbg_trc_mode == mode_ring ? 'R' : modetoch(dbg_trc_mode);
  int stack = modetoch(dbg_stk_mode);
  int watch = modetoch(dbg_mon_mode);
  std::fprintf(dbg_stream, "\nMODES: watch = %c, stack check = %c, trace = %c", watch, stack,
               trace);
  std::fprintf(dbg_stream, "\nTRACE CONTROLS: gran = %d, skip = %d, level = %d", dbg_gran,
               dbg_trc_skip, dbg_level);
}

static const char *const help_lines[] = {
    "\nCOMMANDS: ",
    "\n STAT             -- report debugging system status.",
    "\n STOP  n pattern  -- define stop pattern no. n.",
    "\n TRACE n pattern  -- define trace pattern no. n.",
    "\n SSKIP n          -- skip n stop points.",
    "\n TSKIP n          -- skip n trace points.",
    "\n WATCH n addr     -- declare watch address no. n.",
    "\n WATMD c          -- watch checking is OFF (c=O), Stop point only",
    "\n                     (c=S), Trace point only (c=T), or Always (c=A).",
    "\n TRCMD c filename -- trace output on console (c=C), on file named <filename> ",
    "\n                     (c=F) or both (c=A) (default name is TRACE.DAT).",
    "\n LEVEL n          -- enable all traces with level n, n-1, ... 0.",
    "\n GRAN  n          -- enable every nth trace point only.",
    "\n STACK            -- produce stack trace.",
    "\n STKMD c          -- stack checking is OFF (c=O), Stop point only",
    "\n                     (c=S), Trace point only (c=T), or Always (c=A).",
    "\n LOCAL n          -- print locals in n most recent stack frames.",
    "\n DUMP  len start  -- print hex dump for memory block.",
    "\n CRCK  len start  -- compute CRC on memory block.",
    "\n SNAP  n          -- invoke nth user supplied snapshot.",
    "\n QUIT             -- quits debugger and finishes program.",
    "\n GO               -- resume execution and go to next stop point.",
    "\n SAVE  filename   -- save system status in <filename> (default is STAT.DAT).",
    "\n LOAD  filename   -- load system status from <filename> (default is STAT.DAT).",
};

// The commands added since, each after the others.
static const char *const more_help_lines[] = {
    "\n THREADS          -- list the threads waiting at checkpoints.",
    "\n SITES pattern    -- list the checkpoints (all, or those matching pattern).",
    "\n BT               -- symbolic backtrace of the stopped thread.",
    "\n RING  n          -- keep the last n trace records (no n: list them).",
};

void dbg_help() {
  for (const char *line : help_lines) std::fputs(line, dbg_stream);
  for (const char *line : more_help_lines) std::fputs(line, dbg_stream);
}

}  // namespace monitor
