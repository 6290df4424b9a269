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

// The text between `before` and the next `after` in text, or "" if absent.
std::string between(const std::string &text, const std::string &before, const std::string &after);

#endif  // TESTS_HARNESS_H
