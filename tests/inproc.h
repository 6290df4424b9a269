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
#include "memtest.h"
#include "monitor.h"
#include "format.h"

using namespace monitor;

// Runs body with `input` as the whole of standard input and returns what it
// wrote to standard output.
inline std::string with_input(const std::string &input, const std::function<void()> &body) {
  auto call = [](void *ctx) { (*static_cast<const std::function<void()> *>(ctx))(); };
  return run_scripted(input, call, const_cast<std::function<void()> *>(&body));
}

// An address as the monitor prints it and as the operator types it back.
inline std::string addr_of(const void *p) { return atext(p).s; }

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
