// inproc.h -- running the monitor inside the test process: standard input
// from a script, standard output captured, for the command-loop and
// checkpoint tests that need the monitor state itself.
#ifndef TESTS_INPROC_H
#define TESTS_INPROC_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <unistd.h>

#include "harness.h"
#include "monitor.h"

// Runs body with `input` as the whole of standard input and returns what it
// wrote to standard output.  Standard input is left at that (used) script.
inline std::string with_input(const std::string &input, const std::function<void()> &body) {
  scratch_dir dir;
  write_file(dir.file("in"), input);
  if (!std::freopen(dir.file("in").c_str(), "r", stdin)) {
    ADD_FAILURE() << "cannot redirect standard input";
    return "";
  }
  std::clearerr(stdin);
  dbg_input_ended = false;  // a fresh input has not ended yet

  std::fflush(stdout);
  int saved = dup(1);
  FILE *out = std::fopen(dir.file("out").c_str(), "w");
  if (saved < 0 || !out) {
    ADD_FAILURE() << "cannot capture standard output";
    return "";
  }
  dup2(fileno(out), 1);
  std::fclose(out);
  body();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return read_file(dir.file("out"));
}

// An address as the monitor prints it and as the operator types it back.
inline std::string addr_of(const void *p) {
  char buf[2 * sizeof(void *) + 1];
  std::snprintf(buf, sizeof buf, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void *)),
                reinterpret_cast<std::uintptr_t>(p));
  return buf;
}

// The monitor's output to a stream of its own while body runs (for the
// operations that write but do not read).
inline std::string captured(const std::function<void()> &body) {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *saved = dbg_stream;
  dbg_stream = open_memstream(&buf, &len);
  body();
  std::fclose(dbg_stream);
  dbg_stream = saved;
  std::string text(buf, len);
  std::free(buf);
  return text;
}

#endif  // TESTS_INPROC_H
