// SPDX-License-Identifier: MIT
// dialog.h -- the question that TRCMD and SAVE ask before they write to a
// file that exists: one dialog, with the operator's answer.
#ifndef MONITOR_DIALOG_H
#define MONITOR_DIALOG_H

namespace monitor {

enum overwrite_answer : int {
  overwrite_new,      // no file there to read: nothing was asked
  overwrite_replace,  // the operator said to replace it
  overwrite_append,   // ... to append to it (only when asked with may_append)
  overwrite_denied,   // anything else: "Operation denied!" is written
};

// Asks whether to write to the file `name`, when one can be opened for
// reading there.  With may_append (TRCMD): "<name> exists! Overwrite ?
// Append ? None of these ? (o/a/*) ", where o replaces it and a appends;
// without (SAVE): "<name> exists! Overwrite ? (y/n) ", where y replaces it.
// Any other reply is denied, and says so.
overwrite_answer ask_overwrite(const char *name, bool may_append);

}  // namespace monitor

#endif  // MONITOR_DIALOG_H
