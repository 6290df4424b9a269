// SPDX-License-Identifier: MIT
// dialog.cpp -- the overwrite question of TRCMD and SAVE.
#include "dialog.h"

#include <cstdio>

#include "console.h"
#include "fileio.h"
#include "monitor.h"

namespace monitor {

// Probes for the file by opening it to read, and only if that succeeds puts the question on
// dbg_stream and maps the reply to an answer; the caller does the writing.
overwrite_answer ask_overwrite(const char *name, bool may_append) {
  FILE *probe = open_stream(name, "r");
  // Any failure to open ends here, whatever its cause, without a question.
  if (!probe) return overwrite_new;
  std::fprintf(dbg_stream,
               may_append ? "\n%s exists! Overwrite ? Append ? None of these ? (o/a/*) "
                          : "\n%s exists! Overwrite ? (y/n) ",
               name);
  char reply[line_max + 1];
  read_reply(reply, sizeof reply);
  std::fclose(probe);
  // Only the reply's first character counts: with may_append "over" replaces and "y" is denied.
  if (reply[0] == (may_append ? 'o' : 'y')) return overwrite_replace;
  if (may_append && reply[0] == 'a') return overwrite_append;
  std::fprintf(dbg_stream, "\nOperation denied!");
  return overwrite_denied;
}

}  // namespace monitor
