// SPDX-License-Identifier: MIT
// harness.h -- running a host program with scripted standard input, and
// scratch folders, for the end-to-end tests.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include <string>

struct run_result {
  std::string out;  // everything written to standard output
  int status;       // exit value, or 128 + signal number
};

// Runs program in folder cwd (the current one when empty) with input as its
// whole standard input; fails the test if it runs longer than timeout_s.
run_result run_program(const std::string &program, const std::string &input,
                       const std::string &cwd = "", int timeout_s = 60);

// A fresh empty folder, removed with everything in it when it goes.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);

// A file that a `kill -9` ended may stop inside its last line only where the
// kernel stopped a write: at a page boundary (a write that is copying a later
// page when SIGKILL arrives returns short).  If text ends so, cuts that part
// line off and returns true; a text that ends with a newline, or stops
// anywhere else, is left as it is (and the caller's checks fail on it).
bool cut_at_page_by_kill(std::string &text);

// The text between `before` and the next `after` in text, or "" if absent.
std::string between(const std::string &text, const std::string &before, const std::string &after);

// A host program run interactively: the test reads its output up to each
// prompt and types the next line, so that a line can use what the run has
// written so far (an address, say).  Everything read is kept in transcript().
class session {
 public:
  explicit session(const std::string &program, const std::string &cwd = "");
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  // Reads until the output ends with the prompt "\nDBG>> " (new output only)
  // or the program ends; returns what was read by this call.
  std::string until_prompt(int timeout_s = 20);
  // Types one line (the newline is added).
  void send(const std::string &line);
  // Ends standard input, reads everything left and waits for the program;
  // returns its exit value, or 128 + signal number.
  int finish(int timeout_s = 20);
  const std::string &transcript() const { return all_; }

 private:
  bool read_some(int timeout_ms);  // false at the end of output
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string all_;
};

#endif  // TESTS_HARNESS_H
