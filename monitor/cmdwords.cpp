// SPDX-License-Identifier: MIT
// cmdwords.cpp -- the command words of the command table: the keyword match
// and Tab completion on a command line.
#include "cmdwords.h"

#include <cctype>
#include <cstring>

#include "command_table.h"

namespace monitor {

namespace {

enum : unsigned char { complete_nothing, complete_label, complete_file };

struct word_row {
  const char *name;       // the keyword
  int letters;            // characters of a line compared with name and its NUL
  unsigned char completes;
  int complete_from;      // completes in the words after this many words
  bool offered;           // Tab offers the word (not ?)
};

#define WORD_ROW(name, letters, args, action, completes, from, summary1, summary2) \
  {name, letters, complete_##completes, from, summary1 != nullptr},
const word_row words[] = {MONITOR_COMMANDS(WORD_ROW)};
#undef WORD_ROW

label_lister labels;

}  // namespace

// True when the line's first word is name, whole.
static bool whole_word(const char *line, const char *name) {
  std::size_t n = std::strlen(name);
  if (std::strncmp(line, name, n) != 0) return false;
  unsigned char after = static_cast<unsigned char>(line[n]);  // within the line: it holds name
  return after == '\0' || std::isspace(after);
}

int command_index(const char *line) {
  for (std::size_t i = 0; i < sizeof words / sizeof words[0]; i++)
    if (words[i].letters == 0 ? whole_word(line, words[i].name)
                              : std::strncmp(line, words[i].name,
                                             static_cast<std::size_t>(words[i].letters)) == 0)
      return static_cast<int>(i);
  return -1;
}

void completion_set_labels(label_lister fn) { labels = fn; }

// The command words, in lower case when the word typed so far has a lower-case letter.
static void add_command_words(const char *typed, completion_add add, void *ctx) {
  bool lower = false;
  for (const char *p = typed; *p; p++)
    if (std::islower(static_cast<unsigned char>(*p))) lower = true;
  for (const word_row &w : words) {
    if (!w.offered) continue;
    char word[16];
    std::size_t i = 0;
    for (; w.name[i] && i + 1 < sizeof word; i++)
      word[i] = lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(w.name[i])))
                      : w.name[i];
    word[i] = '\0';
    add(word, ctx);
  }
}

// The number of words before word_start; the first of them, upper-cased, in first.
static int words_before(const char *line, std::size_t word_start, char *first, std::size_t size) {
  std::size_t i = 0;
  int count = 0;
  first[0] = '\0';
  while (i < word_start) {
    while (i < word_start && line[i] == ' ') i++;
    if (i == word_start) break;
    std::size_t k = 0;
    for (; i < word_start && line[i] != ' '; i++, k++)
      if (count == 0 && k + 1 < size)
        first[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
    if (count == 0) first[k < size ? k : size - 1] = '\0';
    count++;
  }
  return count;
}

bool complete_command_line(const char *line, std::size_t word_start, const char *word,
                           completion_add add, void *ctx) {
  char first[8];
  int before = words_before(line, word_start, first, sizeof first);
  if (before == 0) {
    add_command_words(word, add, ctx);
    return false;
  }
  int i = command_index(first);
  if (i < 0 || words[i].completes == complete_nothing || before < words[i].complete_from)
    return false;
  if (words[i].completes == complete_file) {
    complete_file_names(word, add, ctx);
    return false;
  }
  if (labels) labels(word, add, ctx);
  return true;  // labels come in the order of the site table: listed sorted
}

}  // namespace monitor
