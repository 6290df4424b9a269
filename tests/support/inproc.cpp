// SPDX-License-Identifier: MIT
// inproc.cpp -- scripted standard input and captured standard output for
// tests that run the monitor inside the test process.
#include "inproc.h"

#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor.h"
#include "format.h"

using namespace monitor;

// A temporary file, already unlinked, open for reading and writing.
static int temp_file() {
  char name[] = "/tmp/monitor-inproc-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    return -1;
  }
  // The open descriptor keeps the file usable, so nothing stays in /tmp even if the test dies.
  unlink(name);
  return fd;
}

// Loops because write may take only part of the text, then rewinds: dup2 shares the file offset,
// so standard input would otherwise start at the end of the script.
static bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

static std::string read_all(int fd) {
  std::string text;
  // The captured output left the shared offset at its end.
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

void swap_stdio(int in, int out, int saved[2]) {
  // Text still buffered belongs to the old standard output and must leave before descriptor 1
  // changes.
  std::fflush(stdout);
  saved[0] = dup(0);
  saved[1] = dup(1);
  dup2(in, 0);
  dup2(out, 1);
  __fpurge(stdin);  // nothing left over from an earlier script
  clearerr(stdin);
  stdin_ended = false;
}

void restore_stdio(const int saved[2]) {
  // Flushed while descriptor 1 is still the capture file; later, the tail of the output would go
  // to the restored one and be missing from the result.
  std::fflush(stdout);
  dup2(saved[0], 0);
  dup2(saved[1], 1);
  close(saved[0]);
  close(saved[1]);
  __fpurge(stdin);
  clearerr(stdin);
}

std::string run_scripted(const std::string &script, void (*fn)(void *), void *ctx) {
  int in = temp_file(), out = temp_file();
  if (in < 0 || out < 0 || !write_all(in, script)) {
    ADD_FAILURE() << "cannot set up the scripted input";
    return "";
  }
  int saved[2];
  swap_stdio(in, out, saved);
  fn(ctx);
  restore_stdio(saved);
  std::string text = read_all(out);
  close(in);
  close(out);
  return text;
}

TEST_FRAME static void init_only(void *) {
  dbg_init();
  // Keeps the call above from being the function's last action, so it cannot become a tail call
  // that drops this frame.
  asm volatile("" ::: "memory");
}

std::string monitor_session(const std::string &script) {
  return run_scripted(script, init_only, nullptr);
}

std::string addr(const void *p) { return atext(p).s; }
std::string addr(std::uintptr_t p) { return atext(reinterpret_cast<const void *>(p)).s; }

__attribute__((no_sanitize("address"))) unsigned char peek_byte(const void *p) {
  return *static_cast<const volatile unsigned char *>(p);
}

std::uintptr_t peek_word(std::uintptr_t p) {
  std::uintptr_t w = 0;
  // Lowest address is the lowest byte: 34 12 followed by zeros gives 0x1234.
  for (std::size_t i = 0; i < sizeof w; i++)
    w |= static_cast<std::uintptr_t>(peek_byte(reinterpret_cast<const void *>(p + i))) << (8 * i);
  return w;
}

std::string dump_text(const void *start, long len) {
  static const char hex[] = "0123456789abcdef";
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(start);
  std::string text, chars;
  for (long i = 0; i < len; i++) {
    unsigned char b =
        peek_byte(reinterpret_cast<const void *>(base + static_cast<std::uintptr_t>(i)));
    long k = i % 16;
    if (k == 0) {
      // A row's character column is known only once its bytes are read, so the next row's start
      // appends it, and the return does so for the last row, which is not padded.
      if (i != 0) text += " " + chars;
      text += "\n" + addr(base + static_cast<std::uintptr_t>(i));
      chars.clear();
    }
    // A dash opens each group of four: offsets 0, 4, 8 and 12 of a row.
    text += k % 4 == 0 ? '-' : ' ';
    text += hex[b >> 4];
    text += hex[b & 15];
    chars += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
  }
  return text + " " + chars;
}
