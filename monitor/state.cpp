// SPDX-License-Identifier: MIT
// state.cpp -- the monitor state with its defaults, the mode letters, and the
// monitor's start (dbg_init) and switch-off (dbg_quit).
#include "monitor.h"

#include <cstring>

#include <unistd.h>

#include "cmdwords.h"
#include "commands.h"
#include "console.h"
#include "console_socket.h"
#include "settings.h"
#include "backtrace.h"
#include "checkpoint.h"
#include "dump.h"
#include "fault.h"
#include "fork.h"
#include "hwwatch.h"
#include "records.h"
#include "ring.h"
#include "sites.h"
#include "stack.h"
#include "stamp.h"
#include "threads.h"
#include "threadstacks.h"
#include "tracefile.h"

namespace monitor {

FILE *dbg_stream;
bool stdin_ended;

static const char mode_letters[] = "OSTACF";

extern "C" DBG_FRAME void dbg_init(void) {
  errno_keeper keep;
  if (fork_child()) {  // the parent's monitor: its settings stay, and no prompt runs
    bool locked = lock_settings();
    console_child_listen(false);
    unlock_settings(locked);
    return;
  }
  dump_start();
  tracefile_start();
  console_start();  // dbg_stream: the console (DBG_CONSOLE)
  // What BT needs is loaded now, before this prompt holds any thread, when
  // an operator at a terminal is likely to ask for it.  A console that no
  // operator can answer yet (a socket, none), or standard input that is no
  // terminal (a script, a pipe: most programs go on at once), leaves it to
  // the first checkpoint that stops, or to BT at this prompt while the host
  // has no other thread (bt_command); DBG_FAULT loads it (fault_init).
  if (std::strcmp(console_name(), "unix") != 0 && std::strcmp(console_name(), "none") != 0 &&
      (std::strcmp(console_name(), "stdio") != 0 || isatty(STDIN_FILENO) == 1))
    bt_load();
  edit_set_completion(complete_command_line);
  completion_set_labels(list_labels);
  // Word 0 of our own frame record is the caller's frame address.
  stack_start(*static_cast<std::uintptr_t **>(__builtin_frame_address(0)));
  threads_start();
  ring_reset();
  bt_note_init(__builtin_return_address(0), __builtin_dwarf_cfa());
  fault_init();
  thread_stacks_init();
  hw_init(watch_stop);
  hw_disarm();  // the watchpoints of an earlier start
  trace_counts_hold();  // the counters of an earlier start are the settings' again, then reset
  settings_start();
  fork_init();
  // The first prompt holds every other thread at its checkpoint, as a stop's does.
  enter_checkpoint("init");
  leave_checkpoint(true);
  // Operators taken from now on, while this prompt is open, are served from
  // the next checkpoint's stop; DBG_COMMANDS armed for this prompt.
  socket_set_session_runner(bt_load, nonstop_command);
  console_ready();
  dbg_cmds("init");
  close_prompt();
}

extern "C" void dbg_quit(void) {
  if (!dbg_stream) return;
  errno_keeper keep;
  bool locked = lock_settings();  // after any other thread's prompt has closed
  hw_disarm();
  trc_kept_flush();
  settings_switch_off();
  unlock_settings(locked);
}

extern "C" int dbg_out(int ch) {
  if (!dbg_stream) return EOF;
  errno_keeper keep;
  return std::putc(static_cast<unsigned char>(ch), dbg_stream);
}

int chartomode(int ch) {
  if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
  const char *hit = ch > 0 && ch < 256 ? std::strchr(mode_letters, ch) : nullptr;
  return hit ? static_cast<int>(hit - mode_letters) : -1;
}

int modetoch(int md) {
  if (md < mode_off || md > mode_file) {
    synerr();
    return 'E';
  }
  return mode_letters[md];
}

void synerr() { std::fputs("\nSYNTAX ERROR", dbg_stream); }

// A non-zero skip count moves one step toward -infinity, stopping at the
// smallest 16-bit value rather than wrapping round to a positive count.
void count_down(std::int16_t *skip) {
  if (*skip != INT16_MIN) (*skip)--;
}

}  // namespace monitor
