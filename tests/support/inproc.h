// SPDX-License-Identifier: MIT
// inproc.h -- running the monitor inside the test process: the operator's
// input from a script, standard output captured, for the tests that need the
// monitor state itself; and the dump layout written out independently for
// building the expected text.
#ifndef TESTS_INPROC_H
#define TESTS_INPROC_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <unistd.h>

#include <monitor/dbg.h>

#include "harness.h"
#include "monitor.h"
#include "format.h"
#include "settings.h"

using namespace monitor;

// The settings as a test needs them: `edit` changes a copy of the saved
// ones, which is taken back whole with one publication, as LOAD does.
template <typename F> void edit_settings(F edit) {
  saved_settings s;
  settings_copy(&s);
  edit(s);
  settings_take(s);
}

// Functions whose frames a test counts: never inlined or cloned, so each
// keeps its own frame record in the chain (the test target also disables
// sibling calls).
#if defined(__clang__)
#define TEST_FRAME __attribute__((noinline))
#else
#define TEST_FRAME __attribute__((noinline, noclone))
#endif

// Calls fn(ctx) with standard input reading `script` and standard output
// going to a file; returns everything written to standard output meanwhile.
// fn is the host function that calls dbg_init(), so its frame is the top
// frame of every walk it starts.  End the script with GO: after end of input
// the monitor treats every prompt as GO (the flag is cleared for each run).
std::string run_scripted(const std::string &script, void (*fn)(void *), void *ctx);

// Makes `in` standard input and `out` standard output for a run of the
// monitor in this process (nothing left over from an earlier run, input not
// ended), keeping the old ones in saved; restore_stdio puts them back.
void swap_stdio(int in, int out, int saved[2]);
void restore_stdio(const int saved[2]);

// A monitor session with nothing but dbg_init(): the operator's commands and
// the whole output.
std::string monitor_session(const std::string &script);

// The address as the monitor prints it.
std::string addr(const void *p);
std::string addr(std::uintptr_t p);

// The dump of len bytes at start as the monitor's dump writes it: one line of
// 16 bytes per 16 (address, groups, a blank, the character column), a single
// blank for no byte.  The bytes are read unchecked by the address sanitizer,
// so it may dump stack areas that hold guard bytes.  All must be readable.
std::string dump_text(const void *start, long len);

// One byte or pointer-sized word, read unchecked by the address sanitizer
// and without alignment.
unsigned char peek_byte(const void *p);
std::uintptr_t peek_word(std::uintptr_t p);

// Runs body with `input` as the whole of standard input and returns what it
// wrote to standard output.
inline std::string with_input(const std::string &input, const std::function<void()> &body) {
  auto call = [](void *ctx) { (*static_cast<const std::function<void()> *>(ctx))(); };
  return run_scripted(input, call, const_cast<std::function<void()> *>(&body));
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
