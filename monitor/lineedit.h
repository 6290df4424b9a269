// SPDX-License-Identifier: MIT
// lineedit.h -- the line editor: a line read at a terminal with editing,
// history and Tab completion.  It knows nothing of the monitor: what Tab
// completes comes from the completion callback of its user.
#ifndef MONITOR_LINEEDIT_H
#define MONITOR_LINEEDIT_H

#include <cstddef>
#include <cstdio>

namespace monitor {

// What reading a line found.
enum : int {
  line_ok = 0,
  line_empty,      // no character before the newline
  line_too_long,   // more than the buffer holds, or an over-long word
  line_ended,      // end of input, nothing read
};

// Offers one choice for the word at the cursor; the editor keeps those that
// begin with the word, once each.
typedef void (*completion_add)(const char *choice, void *ctx);
// Called at Tab with the whole line, where the word at the cursor begins and
// that word so far; offers its choices through add.  Returns true when the
// choices are to be listed sorted, false to list them in the order offered.
typedef bool (*completer)(const char *line, std::size_t word_start, const char *word,
                          completion_add add, void *ctx);
// The completer for every later Tab (none: Tab completes nothing).
void edit_set_completion(completer fn);
// Offers the file names that begin with word; a folder's name ends with '/'.
void complete_file_names(const char *word, completion_add add, void *ctx);

// True when the editor was built (with libedit).
bool line_editing_built();
// Opens libedit (dlopen), once; true when it is at hand.  It takes the
// dynamic loader's lock, so the monitor calls it at dbg_init, before any
// prompt can hold a thread; edit_line never loads it (it reads no line
// until this has found libedit).
bool line_editing_load();
// Reads a line at the terminal with editing, history and completion; the
// prompt is on the screen already, its text after the last newline given.
// Returns line_ok, line_empty or line_too_long, line_ended for Ctrl-D on an
// empty line (GO for this prompt alone), or -1 when there is no editing.
int edit_line(FILE *in, FILE *out, const char *prompt, char *buf, std::size_t size);

}  // namespace monitor

#endif  // MONITOR_LINEEDIT_H
