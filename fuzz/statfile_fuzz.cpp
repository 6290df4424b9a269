// SPDX-License-Identifier: MIT
// statfile_fuzz.cpp -- fuzz target: LOAD (dbg_load) of arbitrary bytes as a
// status file.
//
// Checks: every pattern slot keeps its terminator within 40 bytes; the slots
// that LOAD filled come first and hold, cut to 39 characters, consecutive
// lines of the file (a CR right before a newline belongs to the line end, and
// CRs at the end of a slot's text are dropped); a
// granularity of 0 never gets in; a file of white space changes nothing; and
// SAVE of what was loaded, then LOAD of that, gives the same state.
#include <cstdlib>
#include <cstring>
#include <string>

#include <monitor/dbg.h>

#include "fuzz_common.h"
#include "monitor.h"

#include "settings.h"
#include "statfile.h"

using namespace monitor;

// The part of the monitor state that the status file holds.
struct saved_state {
  std::int16_t ints[7];
  void *pt[3];
  std::int32_t old[3];
  char stop[lst_slots][lst_width];
  char trc[lst_slots][lst_width];
};

static saved_state take() {
  saved_state s;
  const std::int16_t ints[7] = {dbg_stp_skip, dbg_trc_skip, dbg_level,   dbg_gran,
                                dbg_count,    dbg_mon_mode, dbg_stk_mode};
  std::memcpy(s.ints, ints, sizeof ints);
  s.pt[0] = dbg_pt1, s.pt[1] = dbg_pt2, s.pt[2] = dbg_pt3;
  s.old[0] = dbg_old1, s.old[1] = dbg_old2, s.old[2] = dbg_old3;
  std::memcpy(s.stop, dbg_stop, sizeof s.stop);
  std::memcpy(s.trc, dbg_trc, sizeof s.trc);
  return s;
}

// A slot that LOAD has not touched: a newline never gets into a loaded slot.
static const char untouched = '\n';

// A state that no file can produce by accident: odd values, and every slot
// full of the untouched mark.
static void mark_state() {
  saved_settings s;
  s.dbg_stp_skip = 1111, s.dbg_trc_skip = -2222, s.dbg_level = 3333, s.dbg_gran = -4444;
  s.dbg_count = 5555, s.dbg_mon_mode = 66, s.dbg_stk_mode = -77;
  s.pt[0] = reinterpret_cast<void *>(0x1111), s.pt[1] = reinterpret_cast<void *>(0x2222);
  s.pt[2] = reinterpret_cast<void *>(0x3333);
  s.old[0] = 123456789, s.old[1] = -987654321, s.old[2] = 42;
  for (int i = 0; i < lst_slots; i++) {
    std::memset(s.dbg_stop[i], untouched, lst_width - 1);
    std::memset(s.dbg_trc[i], untouched, lst_width - 1);
    s.dbg_stop[i][lst_width - 1] = s.dbg_trc[i][lst_width - 1] = '\0';
  }
  settings_take(s);
}

static bool same_ints(const saved_state &a, const saved_state &b) {
  return !std::memcmp(a.ints, b.ints, sizeof a.ints) && !std::memcmp(a.pt, b.pt, sizeof a.pt) &&
         !std::memcmp(a.old, b.old, sizeof a.old);
}

static const char *slot(const saved_state &s, int i) {
  return i < lst_slots ? s.stop[i] : s.trc[i - lst_slots];
}

// True when the 20 slots hold, from the first on, the lines of the file that
// begin at offset q, each cut to 39 characters, and nothing else: exactly
// min(20, lines left) slots filled, the others untouched.
static bool lines_from(const std::uint8_t *data, std::size_t size, std::size_t q,
                       const saved_state &s) {
  for (int i = 0; i < 2 * lst_slots; i++) {
    const char *got = slot(s, i);
    if (q == size) return got[0] == untouched;  // end of file: this slot and all after
    std::size_t end = q;
    while (end < size && data[end] != '\n') end++;
    // A CR right before the newline belongs to the line end.
    std::size_t text_end = end < size && end > q && data[end - 1] == '\r' ? end - 1 : end;
    std::size_t n = text_end - q < lst_width - 1 ? text_end - q : lst_width - 1;
    char want[lst_width];
    std::memcpy(want, data + q, n);
    want[n] = '\0';
    // CRs that end the pattern (its text up to a NUL) go too.
    for (std::size_t len = std::strlen(want); len > 0 && want[len - 1] == '\r';) want[--len] = '\0';
    if (std::memcmp(got, want, n + 1) != 0) return false;
    q = end < size ? end + 1 : end;
  }
  return true;
}

static void check_slots(const std::uint8_t *data, std::size_t size, const saved_state &s) {
  for (int i = 0; i < 2 * lst_slots; i++)
    if (!std::memchr(slot(s, i), '\0', lst_width)) fuzz_fail("a slot lost its terminator");
  // The pattern lines start wherever the thirteen scans and the one skipped
  // character left off: some offset of the file.
  for (std::size_t q = 0; q <= size; q++)
    if (lines_from(data, size, q, s)) return;
  fuzz_fail("the slots do not hold consecutive lines of the file");
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_setup(argc, argv);
  stdin_ended = false;
  dbg_init();  // standard input is empty: the prompt returns at once
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_clear_scratch();
  fuzz_write_file("in.dat", data, size);

  // From the marked state: what LOAD filled, and what it must have left.
  mark_state();
  const saved_state before = take();
  dbg_load("in.dat");
  const saved_state after = take();
  check_slots(data, size, after);
  if (dbg_gran == 0) fuzz_fail("LOAD let a granularity of 0 in");
  bool blank = true;
  for (std::size_t i = 0; i < size; i++)
    blank = blank && std::strchr(" \t\n\v\f\r", data[i]) && data[i];
  if (blank && (!same_ints(before, after) || std::memcmp(before.stop, after.stop, sizeof before.stop) ||
                std::memcmp(before.trc, after.trc, sizeof before.trc)))
    fuzz_fail("a file of white space changed the state");

  // From the defaults: SAVE what was loaded, LOAD it again, compare.
  dbg_init();
  dbg_load("in.dat");
  const saved_state loaded = take();
  dbg_save("out.dat");
  mark_state();
  dbg_load("out.dat");
  const saved_state again = take();
  if (!same_ints(loaded, again)) fuzz_fail("SAVE then LOAD changed a value");
  for (int i = 0; i < 2 * lst_slots; i++)
    if (std::strcmp(slot(loaded, i), slot(again, i)) != 0)
      fuzz_fail("SAVE then LOAD changed a pattern");
  return 0;
}
