// SPDX-License-Identifier: MIT
// cmdwords.h -- the command words: which command a line names, and what Tab
// completes on a command line, read from the command table.  Used by the
// command loop and by monitor-console, which links it with the editor alone.
#ifndef MONITOR_CMDWORDS_H
#define MONITOR_CMDWORDS_H

#include <cstddef>

#include "lineedit.h"

namespace monitor {

// The row of the command table (command_table.h) that a line names, its
// first four characters upper-cased, or -1.
int command_index(const char *line);

// The labels that Tab completes (after STOP n, TRACE n, SITES): calls add for
// every label known that begins with prefix.  None is set in monitor-console.
typedef void (*label_lister)(const char *prefix, completion_add add, void *ctx);
void completion_set_labels(label_lister fn);

// The editor's completer for a command line: command words first, then what
// the command's row names (labels, file names).
bool complete_command_line(const char *line, std::size_t word_start, const char *word,
                           completion_add add, void *ctx);

}  // namespace monitor

#endif  // MONITOR_CMDWORDS_H
