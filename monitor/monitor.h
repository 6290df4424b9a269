// SPDX-License-Identifier: MIT
// monitor.h -- what every part of the monitor shares: the sizes, the mode
// codes, the console's stream, and what every entry point keeps (the
// settings are settings.h's).  Each subsystem
// offers the others its operations in a header of its own; hosts include
// none of these (they use <monitor/dbg.h>, which the files that need its
// site records include themselves).
#ifndef MONITOR_MONITOR_H
#define MONITOR_MONITOR_H

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <signal.h>
#include <sys/types.h>

namespace monitor {

// Functions on the path of a stack walk keep their own frame record.
#if defined(__clang__)
#define DBG_FRAME __attribute__((noinline))
#else
#define DBG_FRAME __attribute__((noinline, noclone))
#endif

// A build with the thread sanitizer (GCC says so with __SANITIZE_THREAD__,
// Clang with __has_feature), where a fence is not modelled and the few
// lock-free reads it cannot follow take another form.
#if defined(__SANITIZE_THREAD__)
#define MONITOR_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MONITOR_TSAN_BUILD 1
#endif
#endif

// ===== Sizes and mode codes =====

constexpr int lst_slots = 10;       // patterns in a pattern list
constexpr int lst_width = 40;       // a slot: 39 characters and the NUL
constexpr int line_max = 127;       // characters of a command or reply line
constexpr int word_max = 79;        // characters of one argument word
constexpr int name_max = 127;       // characters of a file name

typedef char lst[lst_slots][lst_width];

enum : std::int16_t {
  mode_off = 0,      // O
  mode_stop = 1,     // S
  mode_trace = 2,    // T
  mode_all = 3,      // A
  mode_console = 4,  // C
  mode_file = 5,     // F
  mode_ring = 6,     // R: trace records in the ring alone (a trace mode only)
  // J: trace records in the systemd journal (a trace mode only, never in the
  // status file), coded as its letter's character code, as H is.
  mode_journal = 74,
  // H: the watch slots as the processor's write watchpoints (a watch mode
  // only), stored in the status file as the letter's character code, far
  // from the small codes that other modes take.  Every other code outside
  // 0 to 5 is still a bad watch mode, which acts like O.
  mode_hardware = 72,
  // B: trace records in a file kept open, through a buffer (a trace mode
  // only, never in the status file), coded as its letter's character code,
  // as J and H are.
  mode_buffered = 66,
  // L: trace records as JSON lines, and P: as trace events for a timeline,
  // each in a file kept open as B keeps it (trace modes only, never in the
  // status file), coded as their letters' character codes.
  mode_jsonl = 76,
  mode_timeline = 80,
};

// ===== Monitor state (state.cpp; the settings are settings.h's) =====

extern FILE *dbg_stream;              // monitor output; null until dbg_init
extern bool stdin_ended;              // standard input has ended: every prompt is GO

// Every entry point of <monitor/dbg.h> leaves the host's errno as it found
// it: one of these at its start puts errno back on every way out.
struct errno_keeper {
  int saved;
  errno_keeper() : saved(errno) {}
  ~errno_keeper() { errno = saved; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;
};

int chartomode(int ch);
int modetoch(int md);
void synerr();
void count_down(std::int16_t *skip);

}  // namespace monitor

#endif  // MONITOR_MONITOR_H
