// SPDX-License-Identifier: MIT
// commands.h -- the operator's command loop and its command table.
#ifndef MONITOR_COMMANDS_H
#define MONITOR_COMMANDS_H

#include <cstddef>
#include <cstdint>

#include "lineedit.h"
#include "monitor.h"

namespace monitor {

// One operator line, read and split by one tokenizer.
struct command_line {
  int line;                    // line_ok ... line_ended (lineedit.h)
  char text[line_max + 1];     // the line, its first four characters upper-cased
  char word1[word_max + 1];    // the second word
  char word2[word_max + 1];    // the third word
  char word3[word_max + 1];    // the fourth word
  std::int16_t number;         // the number at the start of the second word, or 0
  bool number_range;           // that number lies outside 16 bits
  void *address;               // the address right after the number, or null
};

// Reads the next operator line from the console and splits it.
void read_command(command_line *c);

enum : std::uint8_t {
  takes_words = 0,   // its arguments are words, or none
  takes_number = 1,  // the second word begins with a number that must fit in 16 bits
};

// A row of the command table (command_table.h).
struct command {
  const char *name;            // the keyword as the command summary spells it
  std::uint8_t args;           // takes_words or takes_number
  bool (*action)(const command_line &c, const char *where);  // true: the prompt closes
  const char *summary[2];      // its lines of the command summary (null: none)
};

// The command that a line (its first four characters upper-cased) names, or null.
const command *find_command(const char *line);

// The prompt: reads and carries out commands until GO, QUIT or the end of
// input.  `where` is the label of the checkpoint (or "init", "FAULT").
void dbg_cmds(const char *where);

// The `where` of the commands of a non-stop session, in which no
// checkpoint is stopped: STAT, STACK, THREADS and BT answer for a program
// that runs.
extern const char running_where[];
// A non-stop session's command (the listening thread, under the lock): reads
// one operator line and carries it out; true when the session ends (GO,
// QUIT, the end of input).
bool nonstop_command();

// The command summary (?), from the table.
void dbg_help();

}  // namespace monitor

#endif  // MONITOR_COMMANDS_H
