// SPDX-License-Identifier: MIT
// transcript.h -- the transcript files of tests/transcripts: a host program,
// its environment and files, the lines typed and the exact answers.
//
// A file is a header, then sections.  Header lines: `host NAME` (a program
// of the tests: testdrv, console_host, ...), `env NAME=VALUE` (any number),
// `stdin file` (standard input from a file rather than a pipe), `status N`
// (the exit value, 0 unless given), `folder NAME` (an empty folder in the
// host's folder, which must still be there and empty after the run); lines
// beginning with # are comments.
// A section starts at a line `=== input`, `=== output`, `=== errors`
// (standard error, empty unless given), `=== file NAME` (a file in the
// host's folder before the run) or `=== after NAME` (its contents after
// the run; the folder then holds exactly these files and the unchanged
// ones of `=== file`); `=== end` ends the last section (where it ends
// with empty lines, which an editor might drop).  Each line of a section is one line of text with its
// newline; a line that ends in a lone \ has none.  In the text: \s a space
// (a line's last space is written so), \n (in a header line), \t, \r,
// \0, \xHH, \\ and \{ stand for
// themselves; {{N*TEXT}} is TEXT N times; {{dir}} is the host's folder;
// {{addrK}} (any name starting with "addr") is an address of the run, the
// hex digits of a pointer, and {{tidK}} (a name starting with "tid" or
// "num") a decimal number of the run: the first use takes the value from
// the output, and every later use, in the output, the files or the lines
// typed, must be that same value.  A line typed that uses one waits for the
// prompt before it.
#ifndef TESTS_TRANSCRIPT_H
#define TESTS_TRANSCRIPT_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace transcripts {

// A text with the values that come from the run: literal pieces and
// captures (name non-empty).
struct piece {
  std::string text;
  std::string capture;
};
using text_template = std::vector<piece>;

struct named_text {
  std::string name;
  text_template text;
};

struct transcript_case {
  std::string host;
  std::vector<text_template> env;
  bool stdin_file = false;
  int status = 0;
  std::vector<std::string> folders;  // empty folders in the host's folder, before and after
  std::vector<named_text> files, after;
  std::vector<text_template> input;  // one per line typed, its newline included
  text_template output, errors;
  std::string problem;  // what is wrong with the file, if anything
};

transcript_case parse(const std::string &file_text);

// The values taken from the run so far, by name.
using bindings = std::map<std::string, std::string>;

// The text that `want` stands for, given `got`: each capture not yet bound
// takes its value from got where the literal text before it agrees; a
// capture that cannot be bound stays written as {{name}}.
std::string resolve(const text_template &want, const std::string &got, bindings &values);

// Bytes in the notation of a section (for messages and diffs): equal texts
// and only they give equal notations.
std::string notation(const std::string &bytes);

}  // namespace transcripts

#endif  // TESTS_TRANSCRIPT_H
