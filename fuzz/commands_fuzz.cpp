// SPDX-License-Identifier: MIT
// commands_fuzz.cpp -- fuzz target: arbitrary bytes as the operator's input,
// read by the command loop at dbg_init's prompt and then at the stops of a
// small host, through parsing and dispatch of every command.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "fuzz_common.h"
#include "hwwatch.h"
#include "journal.h"
#include "monitor.h"
#include "settings.h"
#include "tracefile.h"

using namespace monitor;

// Memory at an address that the dictionary knows, so that WATCH, DUMP and
// CRCK meet readable memory whose watched words change between checkpoints:
// a readable page at 10000000 followed by a page with no access rights.
static volatile std::int32_t *known_page;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzz_setup(argc, argv);
  // TRCMD J is typed too, and answered "Cannot open journal": no record of
  // the fuzzer's reaches the machine's journal.
  journal_library_for_tests("libmonitor-fuzz-no-journal.so.0");
  void *want = reinterpret_cast<void *>(0x10000000);
  void *got = mmap(want, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (got == want) {
    mprotect(static_cast<char *>(got) + 4096, 4096, PROT_NONE);
    known_page = static_cast<std::int32_t *>(got);
  }
  return 0;
}

// Changes the watched words of the known page, as a host changes its data.
static void touch(int value) {
  if (!known_page) return;
  known_page[0] = value;
  known_page[1] = known_page[1] + 1;
  known_page[1023] = -value;  // the last word before the page with no access
}

static void check_list(const lst list) {
  for (int i = 0; i < lst_slots; i++)
    if (!std::memchr(list[i], '\0', lst_width)) fuzz_fail("a pattern slot lost its terminator");
}

// What must hold whenever the command loop returns, whatever was typed.
static void check_state() {
  check_list(dbg_stop);
  check_list(dbg_trc);
  if (dbg_gran == 0) fuzz_fail("granularity 0");
  if (!std::memchr(trc_name, '\0', sizeof trc_name)) fuzz_fail("trace file name unterminated");
}

// A checkpoint, and the checks of the state that its stop may have changed.
#define CHECKPOINT(...) (dbg(__VA_ARGS__), check_state())

// The host's checkpoints, with the labels, levels and formats of the test
// driver and the corner cases of a label (empty, null) and a format (null),
// a few frames below the host so that STACK and lcl_dmp have a chain to walk.
static DBG_FRAME void checkpoints(int depth) {
  if (depth > 0) {
    checkpoints(depth - 1);
    return;
  }
  int u = 0;
  for (u = 0; u < 3; u++) {
    for (int v = 0; v < 3; v++) {
      touch(v);
      CHECKPOINT("1_init1", 2, "w[%d][%d] = %d   ", u, v, u * 10 + v);
    }
    CHECKPOINT("1_init2", 2, "\n");
  }
  CHECKPOINT("1_init3", 1, "&u = %p\n", static_cast<void *>(&u));
  CHECKPOINT("2_dist", 4, "recent = %d   newlabel = %d \n", u, u + 7);
  for (u = 0; u < 4; u++) {
    touch(u);
    CHECKPOINT("u", 1, "u=%d\n", u);
  }
  CHECKPOINT("", 0, "empty label %d\n", u);
  CHECKPOINT(nullptr, 0, "null label %s\n", "x");
  CHECKPOINT("*?", -1, nullptr);
  dbg_out(stk_chk() ? '.' : '!');
  lcl_dmp(2);
  dbg_quit();
  CHECKPOINT("u", 1, "after quit %d\n", u);
}

static DBG_FRAME void host() {
  dbg_init();
  check_state();
  checkpoints(3);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz_clear_scratch();
  // No '/' reaches the monitor, so every file name it is given names a file
  // in the scratch folder.
  std::vector<std::uint8_t> input(data, data + size);
  for (std::uint8_t &c : input)
    if (c == '/') c = '_';
  fuzz_set_stdin(input.data(), input.size());
  stdin_ended = false;
  if (known_page) std::memset(const_cast<std::int32_t *>(known_page), 0, 4096);
  host();
  check_state();
  // dbg_init forgets a trace stream that TRCMD left open; close it here so
  // that millions of runs do not run out of descriptors.
  if (trc_stream) std::fclose(trc_stream);
  trc_stream = nullptr;
  // Nor may watchpoints of WATMD H outlast the run: the next one's memset
  // of the known page would trap before its dbg_init.
  hw_disarm();
  return 0;
}
