// SPDX-License-Identifier: MIT
// ring_test.cpp -- the flight recorder inside the test process: its size,
// wrap-around, RING 0, trace mode R, records kept exactly as the console
// shows them, and SAVE and LOAD in mode R.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <sched.h>

#include "inproc.h"
#include "checkpoint.h"
#include "ring.h"
#include "threads.h"
#include "text.h"

namespace {

const std::string SYN = "\nSYNTAX ERROR";

// The records "\nr r=<i>\n" for i from `from` to `to`.
std::string records(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "\nr r=" + std::to_string(i) + "\n";
  return s;
}

// A host that writes n level-1 records and then stops at "end" (STOP 1 end
// among the first lines); the input's lines after GO run at that stop.
std::function<void()> records_then_stop(int n) {
  return [n] {
    dbg_init();
    for (int i = 1; i <= n; i++) dbg("r", 1, "r=%d\n", i);
    dbg("end", 0, nullptr);
  };
}

// What the lines typed at the stop wrote, between the stop's first prompt
// and the next.
std::string at_stop(const std::string &out) { return between(out, "\nSTOPPED AT end" + P, P); }

struct ring_case {
  const char *name;
  std::string before;  // lines at the first prompt, before STOP 1 end
  int records;         // records the host writes before it stops
  std::string at;      // the line typed at the stop
  std::string want;    // what that line writes
};

TEST(Ring, SizesWrapAroundAndSwitchingOff) {
  const ring_case cases[] = {
      {"the default ring keeps the last 64 records, oldest first", "", 100, "RING",
       records(37, 100)},
      {"fewer records than the ring holds: all of them", "", 5, "RING", records(1, 5)},
      {"no record yet: nothing", "", 0, "RING", ""},
      {"RING 3 keeps three, wrapping round", "RING 3\n", 10, "RING", records(8, 10)},
      {"RING 1 keeps one", "RING 1\n", 4, "RING", records(4, 4)},
      {"RING 4096, the largest, keeps all of 4100 but the first four", "RING 4096\n", 4100,
       "RING", records(5, 4100)},
      {"RING 0 keeps nothing", "RING 0\n", 10, "RING", ""},
      {"RING 4097 is refused and the ring keeps its size", "RING 4097\n", 70, "RING",
       records(7, 70)},
      {"a negative size is refused", "RING -1\n", 70, "RING", records(7, 70)},
      {"a size outside 16 bits is refused", "RING 70000\n", 70, "RING", records(7, 70)},
      {"a word is refused", "RING many\n", 70, "RING", records(7, 70)},
      {"RING with a number writes nothing", "", 3, "RING 5", ""},
  };
  for (const ring_case &c : cases) {
    std::string out = with_input("LEVEL 1\nTRCMD R\n" + c.before + "STOP 1 end\nGO\n" + c.at +
                                     "\nGO\n",
                                 records_then_stop(c.records));
    EXPECT_EQ(at_stop(out), c.want) << c.name;
  }
}

TEST(Ring, RefusedSizesAnswerSyntaxError) {
  for (const char *line : {"RING 4097", "RING -1", "RING 70000", "RING many", "ring x"}) {
    std::string out = monitor_session(std::string(line) + "\nGO\n");
    EXPECT_EQ(out, P + SYN + P) << line;
  }
  EXPECT_EQ(monitor_session("RING 4096\nRING 0\nRING\nGO\n"), P + P + P + P);
}

TEST(Ring, ResizingEmptiesTheRing) {
  std::string out = with_input("LEVEL 1\nTRCMD R\nSTOP 1 end\nGO\nRING 8\nRING\nGO\n",
                               records_then_stop(20));
  EXPECT_EQ(between(out, "\nSTOPPED AT end" + P + P, P), "");
}

TEST(Ring, DbgInitEmptiesTheRingAndGivesItItsDefaultSize) {
  with_input("LEVEL 1\nRING 2\nGO\n", records_then_stop(10));
  std::string out = with_input("LEVEL 1\nTRCMD R\nSTOP 1 end\nGO\nRING\nGO\n",
                               records_then_stop(70));
  EXPECT_EQ(at_stop(out), records(7, 70));
}

TEST(Ring, ModeRWritesNothingOnTheConsoleAndStatShowsR) {
  std::string out = with_input("LEVEL 1\nTRCMD R\nSTOP 1 end\nGO\nSTAT\nGO\n",
                               records_then_stop(3));
  const std::string Z(2 * sizeof(void *), '0');
  EXPECT_EQ(out, P + P + P + "\nSTOPS AT:\n 1 end" + P + "\nSTOPPED AT end" + P +
                     "\nSTOPPED AT: end  skip count =0\nSTOPS AT:\n 1 end\nTRACES AT:\n 1 *"
                     "\nNOW WATCHING: 1=" + Z + " 2=" + Z + " 3=" + Z +
                     "\nMODES: watch = O, stack check = O, trace = R"
                     "\nTRACE CONTROLS: gran = 1, skip = 0, level = 1" + P);
  EXPECT_EQ(dbg_trc_mode, mode_ring);
}

TEST(Ring, RIsATraceModeOnly) {
  std::string out = monitor_session("TRCMD r\nWATMD R\nSTKMD R\nSTAT\nGO\n");
  EXPECT_NE(out.find(P + SYN + P + "\n STACK CHECK NOT INSTALLED !" + SYN + P), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nMODES: watch = O, stack check = O, trace = R"), std::string::npos) << out;
}

// In every other trace mode the ring keeps what the console shows.
TEST(Ring, KeepsEveryRecordAsTheConsoleWroteIt) {
  static char word[] = "word";
  static int count_here;
  auto host = [] {
    dbg_init();
    dbg("fmt", 1, "%5d|%-6s|%.2f|%c|%x|%lu|%lld|%hhd|%hu|%%|%p\n", -42, "ab", 3.14159, 'Z', 255u,
        123456789UL, -1234567890123LL, static_cast<char>(300 & 0xFF),
        static_cast<unsigned short>(70000 & 0xFFFF), static_cast<void *>(word));
    dbg("stars", 1, "[%*d][%-*.*s][%.*f][%10p]\n", 6, 7, 8, 3, "abcdef", 1, 2.25,
        static_cast<void *>(nullptr));
    const char *volatile no_text = nullptr;
    dbg("null", 1, "%s|%.3s\n", no_text, word);
    dbg("count", 1, "ab%ncd\n", &count_here);
    errno = ENOENT;
    dbg("errno", 1, "%m\n");
    dbg("long", 1, "%s|%Lg\n", std::string(300, 'x').c_str(), 1.5L);
    dbg("nomsg", 1, "plain text, no conversion");
    dbg(nullptr, 1, "null label %d\n", 5);  // stops: the empty stop slots match it
  };
  std::string out = with_input("LEVEL 1\nGO\nRING\nGO\n", host);
  std::string console = between(out, P + P, "\nSTOPPED AT (null)");
  std::string kept = between(out, "\nSTOPPED AT (null)" + P, P);
  ASSERT_FALSE(console.empty()) << out;
  // The console writes no record for a null label; the ring keeps it as the
  // trace file does.
  const std::string null_label = "\n(null) null label 5\n";
  ASSERT_GE(kept.size(), null_label.size());
  EXPECT_EQ(kept.substr(kept.size() - null_label.size()), null_label);
  kept.erase(kept.size() - null_label.size());
  // The kept text is the console's with each record cut at 255 characters:
  // only the long record is cut here.
  std::string want = console;
  std::size_t long_at = want.find("\nlong ");
  ASSERT_NE(long_at, std::string::npos);
  std::size_t long_end = want.find("\nnomsg ");
  ASSERT_NE(long_end, std::string::npos);
  std::string long_rec = want.substr(long_at, long_end - long_at);
  ASSERT_GT(long_rec.size(), 255u);
  want.replace(long_at, long_rec.size(), long_rec.substr(0, 255));
  EXPECT_EQ(kept, want);
  EXPECT_NE(console.find("\nfmt   -42|ab    |3.14|Z|ff|123456789|-1234567890123|44|4464|%|" +
                         addr(word) + "\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(count_here, 2);
}

// Trace mode R keeps the arguments of a format made of words (integers of
// every size, pointers, characters, doubles) straight from the argument
// list once the format's plan is made: the records RING lists are what the
// console writes of the same checkpoints, in registers and past them (a
// site passes four arguments of its own, so the third integer argument is
// on the stack already; the ninth double too).
TEST(RingUnlocked, WordArgumentsAreListedAsTheConsoleWritesThem) {
  static char word[] = "word";
  auto host = [] {
    dbg_init();
    for (int round = 0; round < 3; round++) {  // the first makes the plans
      dbg("ints", 1, "%d %d %d %d %d %d %i %d\n", -1, INT_MIN, INT_MAX, 0, 7, -7, 123456, -98765);
      dbg("unsigned", 1, "%u %x %X %o %u %#x\n", UINT_MAX, 0xdeadbeefu, 255u, 8u, 0u, 0x80000000u);
      dbg("wide", 1, "%ld %lu %lld %llu %zu %zd %jd %td %lx\n", LONG_MIN, ULONG_MAX, LLONG_MIN,
          ULLONG_MAX, SIZE_MAX, static_cast<ssize_t>(-5), INTMAX_MIN, static_cast<std::ptrdiff_t>(-3),
          0x123456789abcdefUL);
      dbg("pointers", 1, "%p %c%c %% %p|%5d|%-4u|\n", static_cast<void *>(word), 'A', 'z',
          static_cast<void *>(nullptr), -12, 34u);
      dbg("doubles", 1, "%f %g %e %.3f %a %f %f %f %f %f %f\n", 1.5, -2.25e300, 3e-5, 3.14159265,
          0.1, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0);
      dbg("mixed", 1, "%d %f %ld %f %u %f %d %f %c %f %lu %f %d %f %d %f %d %f\n", 1, 0.5, -2L, 1.5,
          3u, 2.5, -4, 3.5, 'q', 4.5, 5UL, 5.5, 6, 6.5, -7, 7.5, 8, 8.5);
      dbg("none", 1, "100%% of nothing\n");
    }
    dbg("end", 0, nullptr);
  };
  std::string console = with_input("LEVEL 1\nSTOP 1 end\nGO\nGO\n", host);
  std::string ring = with_input("LEVEL 1\nTRCMD R\nSTOP 1 end\nGO\nRING\nGO\n", host);
  std::string written = between(console, P + P + "\nSTOPS AT:\n 1 end" + P, "\nSTOPPED AT end");
  ASSERT_FALSE(written.empty()) << console;
  EXPECT_EQ(at_stop(ring), written);
  EXPECT_NE(written.find("\nints -1 -2147483648 2147483647 0 7 -7 123456 -98765\n"), std::string::npos)
      << written;
}

// A format is parsed once and known again by its address; a host that
// writes another format into the same buffer gets it read anew.
TEST(Ring, AFormatChangedInPlaceIsReadAnew) {
  static char format[64];
  auto host = [] {
    dbg_init();
    for (int round = 0; round < 2; round++) {
      std::strcpy(format, "a=%d\n");
      dbg("x", 1, format, 7);
      std::strcpy(format, "s=%s|%d\n");
      dbg("x", 1, format, "text", 8);
      std::strcpy(format, "d=%.1f\n");
      dbg("x", 1, format, 2.5);
    }
    dbg("end", 0, nullptr);
  };
  std::string out = with_input("LEVEL 1\nTRCMD R\nSTOP 1 end\nGO\nRING\nGO\n", host);
  const std::string round = "\nx a=7\n\nx s=text|8\n\nx d=2.5\n";
  EXPECT_EQ(at_stop(out), round + round);
}

TEST(Ring, SaveAndLoadInModeRLeaveTheTraceModeAndTheFile) {
  scratch_dir dir;
  std::string in_r = dir.file("r.dat"), in_c = dir.file("c.dat");
  monitor_session("SAVE " + in_c + "\nGO\n");
  std::string out = monitor_session("TRCMD R\nSAVE " + in_r + "\nLOAD " + in_c + "\nSTAT\nGO\n");
  EXPECT_EQ(read_file(in_r), read_file(in_c));
  EXPECT_FALSE(read_file(in_r).empty());
  EXPECT_NE(out.find("trace = R"), std::string::npos) << out;
  EXPECT_EQ(dbg_trc_mode, mode_ring);
}

}  // namespace

// ===== Records without the lock, and readers on other threads =====

namespace {

// With no watch at trace points, the records of trace modes R and C go
// into their thread's own buffer (and, in mode C, onto the console) without
// the monitor's lock: they are made while another thread holds that lock.
// (If they took it, the recording thread would wait until the holder lets
// go, which it does only once the records are done or after 20 s.)
TEST(RingUnlocked, RecordsOfModesRAndCAreMadeWhileAnotherThreadHoldsTheLock) {
  for (const char *mode : {"R", "C"}) {
    SCOPED_TRACE(mode);
    bool console = std::string(mode) == "C";
    std::string out = with_input(std::string("LEVEL 1\nTRCMD ") + mode + "\nRING 2000\nGO\n", [] {
      dbg_init();
      dbg("first", 1, "before the lock %d", 0);  // allows the next ones
      std::atomic<bool> held{false}, done{false};
      std::thread holder([&] {
        while (!try_lock_records()) sched_yield();
        held = true;
        for (int ms = 0; ms < 20000 && !done; ms++) usleep(1000);
        unlock_records();
      });
      while (!held) sched_yield();
      for (int i = 0; i < 1000; i++) dbg("free", 1, "record %d of %s", i, "many");
      bool finished_while_held = held && !done;
      done = true;
      holder.join();
      EXPECT_TRUE(finished_while_held);
      std::uint64_t kept = 0;  // (numbers go on from the run before)
      for (int b = 0; b < ring_buffers; b++) kept += ring_written(b) - ring_oldest(b);
      EXPECT_EQ(kept, 1001u);
    });
    std::string want;
    if (console) {
      want = "\nfirst before the lock 0";
      for (int i = 0; i < 1000; i++) want += "\nfree record " + std::to_string(i) + " of many";
    }
    std::size_t at = out.rfind(P);  // the prompt of GO, last
    EXPECT_EQ(at == std::string::npos ? out : out.substr(at + P.size()), want);
    if (::testing::Test::HasFailure()) std::printf("%s", out.c_str());  // a failure inside is written there
  }
}

// RING n while other threads read the buffers (a follower's listener, a
// prompt's RING, the crash report): the old buffers stay mapped until no
// reader is in them, and every record a reader gets is whole.  (Unmapped
// under a reader, they would fault it.)
TEST(RingUnlocked, AResizeWaitsForTheReadersOfTheOldBuffers) {
  std::string session = with_input("LEVEL 1\nTRCMD R\nGO\n", [] {
    dbg_init();
    std::atomic<bool> stop{false};
    std::atomic<long> copied{0}, bad{0};
    auto check = [&](const ring_record &rec) {
      copied++;
      if (std::strncmp(rec.text, "\nw n=", 5) != 0) bad++;
    };
    std::thread cursor_reader([&] {
      ring_cursor c;
      ring_cursor_at_list(&c);
      ring_record rec;
      std::uint64_t lost = 0;
      while (!stop)
        while (ring_next(&c, &rec, &lost)) check(rec);
    });
    std::thread copier([&] {
      ring_record rec;
      while (!stop)
        for (int b = 0; b < ring_buffers; b++) {
          std::uint64_t w = ring_written(b);
          if (w > 0 && ring_copy(b, w - 1, &rec)) check(rec);
        }
    });
    for (int round = 0; round < 400; round++) {
      for (int n = 0; n < 50; n++) dbg("w", 1, "n=%d text=%s", n, "many");
      ASSERT_TRUE(ring_resize(round % 2 ? 8 : 1000));  // a new mapping every time
    }
    stop = true;
    cursor_reader.join();
    copier.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(copied.load(), 0);
  });
  if (::testing::Test::HasFailure()) std::printf("%s", session.c_str());  // a failure inside is written there
}

// A reader's cursor over every buffer: the records that RING would list
// first, then every later one, each once, in each thread's order; those
// overwritten before the reader came to them are counted, exactly.
TEST(RingUnlocked, ACursorTakesEveryRecordOnceAndCountsTheOverwrittenOnes) {
  std::string session = with_input("LEVEL 1\nTRCMD R\nRING 16\nGO\n", [] {
    dbg_init();
    for (int n = 0; n < 40; n++) dbg("w", 1, "n=%d", n);  // RING lists the last 16
    ring_cursor c;
    ring_cursor_at_list(&c);
    ring_record rec;
    std::uint64_t lost = 0;
    std::string got;
    while (ring_next(&c, &rec, &lost)) got += rec.text;
    std::string want;
    for (int n = 24; n < 40; n++) want += "\nw n=" + std::to_string(n);
    EXPECT_EQ(got, want);
    EXPECT_EQ(lost, 0u);
    // 100 more, of which the buffer keeps 16: 84 lost, the last 16 taken.
    for (int n = 40; n < 140; n++) dbg("w", 1, "n=%d", n);
    got.clear();
    while (ring_next(&c, &rec, &lost)) got += rec.text;
    want.clear();
    for (int n = 124; n < 140; n++) want += "\nw n=" + std::to_string(n);
    EXPECT_EQ(got, want);
    EXPECT_EQ(lost, 84u);
    EXPECT_EQ(ring_unread(&c), 0u);
    dbg("w", 1, "n=%d", 140);
    EXPECT_EQ(ring_unread(&c), 1u);
  });
  if (::testing::Test::HasFailure()) std::printf("%s", session.c_str());  // a failure inside is written there
}

// RING 0 lists nothing, at a stop or in a crash report, but a follower's
// cursor still gets the records, from buffers of the default size.
TEST(RingUnlocked, RingZeroListsNothingButAFollowerStillGetsTheRecords) {
  std::string session = with_input("LEVEL 1\nTRCMD R\nRING 0\nGO\n", [] {
    dbg_init();
    ring_cursor c;
    ring_cursor_at_list(&c);
    for (int n = 0; n < 100; n++) dbg("w", 1, "n=%d", n);
    ring_record rec;
    std::uint64_t lost = 0;
    std::string got;
    while (ring_next(&c, &rec, &lost)) got += rec.text;
    std::string want;
    for (int n = 100 - ring_default; n < 100; n++) want += "\nw n=" + std::to_string(n);
    EXPECT_EQ(got, want);
    EXPECT_EQ(lost, static_cast<std::uint64_t>(100 - ring_default));
    char *listed = nullptr;
    std::size_t len = 0;
    FILE *m = open_memstream(&listed, &len);
    ring_list(m);
    std::fclose(m);
    EXPECT_EQ(len, 0u) << listed;
    std::free(listed);
  });
  if (::testing::Test::HasFailure()) std::printf("%s", session.c_str());  // a failure inside is written there
}

// A reader on another thread copies records out of a thread's buffer while
// it is being written: every copy it gets is whole and is the record of
// that number, and a record overwritten (the ring holds 8 per thread) is
// not there any more.
TEST(RingUnlocked, AReaderCopiesWholeRecordsAndTellsOverwrittenOnes) {
  std::string session = with_input("LEVEL 1\nTRCMD R\nRING 8\nGO\n", [] {
    dbg_init();
    dbg("w", 1, "n=%d text=%s", -1, "first");
    int b = -1;
    for (int k = 1; k < ring_buffers && b < 0; k++)
      if (ring_written(k) > 0) b = k;
    ASSERT_GE(b, 1) << "the record is in a buffer of this thread";
    std::uint64_t base = ring_written(b);
    std::atomic<bool> stop{false};
    std::atomic<long> copied{0}, bad{0};
    std::thread reader([&] {
      ring_record rec;
      while (!stop) {
        std::uint64_t w = ring_written(b);
        for (std::uint64_t k = std::max(ring_oldest(b), base); k < w; k++) {
          if (!ring_copy(b, k, &rec)) continue;
          copied++;
          long n = static_cast<long>(k - base);
          char want[64];
          std::snprintf(want, sizeof want, "\nw n=%ld text=%s", n, n % 2 ? "odd" : "even");
          if (rec.number != k || std::string(rec.text) != want) bad++;
        }
      }
    });
    for (int n = 0; n < 200000; n++) dbg("w", 1, "n=%d text=%s", n, n % 2 ? "odd" : "even");
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(copied.load(), 0);
    ring_record rec;
    std::uint64_t w = ring_written(b);
    EXPECT_EQ(w - base, 200000u);
    EXPECT_FALSE(ring_copy(b, w - 9, &rec)) << "overwritten";
    EXPECT_FALSE(ring_copy(b, w, &rec)) << "not written yet";
    ASSERT_TRUE(ring_copy(b, w - 1, &rec));
    EXPECT_STREQ(rec.text, "\nw n=199999 text=odd");
  });
  if (::testing::Test::HasFailure()) std::printf("%s", session.c_str());  // a failure inside is written there
}

}  // namespace
