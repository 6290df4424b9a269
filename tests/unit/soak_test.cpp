// SPDX-License-Identifier: MIT
// soak_test.cpp -- the test driver under thousands of random operator lines:
// whatever is typed, the host must run to its end, write its result line and
// exit 0.  The lines come from a fixed seed, so a failure replays exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "harness.h"
#include "text.h"

namespace {

// A small generator of our own: std::uniform_int_distribution differs
// between standard libraries, and the lines must be the same everywhere.
class rng {
 public:
  explicit rng(std::uint64_t seed) : s_(mix(seed)) {}  // seeds far apart in the sequence
  std::uint64_t next() { return mix(s_ += 0x9E3779B97F4A7C15ull); }  // splitmix64
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T &pick(const T (&a)[N]) {
    return a[below(static_cast<int>(N))];
  }

 private:
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t s_;
};

const char *const words[] = {
    "?",     "STOP",  "TRACE", "WATCH", "WATMD", "STKMD", "LEVEL", "TSKIP", "SSKIP",
    "SNAP",  "DUMP",  "STACK", "LOCAL", "CRCK",  "GRAN",  "STAT",  "SAVE",  "LOAD",
    "TRCMD", "stop",  "Trace", "watches", "status", "dumpster", "STO", "HELP", "GOTO",
    "GO 1",
};

std::string number(rng &r) {
  static const char *const extreme[] = {"0",     "-1",     "32767", "-32768",
                                        "32768", "-32769", "65537", "99999999999999999999"};
  if (r.chance(15)) return r.pick(extreme);
  return std::to_string(r.below(24) - 4);
}

std::string address(rng &r) {
  static const char *const fixed[] = {"0", "1000", "FFFFFFFFFFFFFFF0", "FFFFFFFFFFFFFFFF",
                                      "00007FFC00000000", "0x7fff0000", "zz"};
  if (r.chance(40)) return r.pick(fixed);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(r.next() >> r.below(64)));
  return buf;
}

std::string pattern(rng &r) {
  static const char *const common[] = {"*", "u", "2_dist", "1_init?", "1_*", "?", "u?", ""};
  if (r.chance(60)) return r.pick(common);
  static const char chars[] = "*?u_12dist";
  std::string p;
  for (int n = r.below(45); n > 0; n--) p += chars[r.below(sizeof chars - 1)];
  return p;
}

// File names stay in the scratch folder: no '/' ever.  Small pools, so that
// names come back and the overwrite questions are asked; LOAD now and then
// reads a trace file, or a name too long for a word.
std::string file_name(rng &r, bool trace) {
  static const char *const status_files[] = {"", "STAT.DAT", "s.dat", "a"};
  static const char *const trace_files[] = {"", "TRACE.DAT", "t.log", "a"};
  if (r.chance(3)) return std::string(static_cast<std::size_t>(70 + r.below(20)), 'n');
  return trace != r.chance(5) ? r.pick(trace_files) : r.pick(status_files);
}

std::string mode(rng &r) {
  static const char *const modes[] = {"O", "S", "T", "A", "C", "F", "a", "f", "x", "", "stop"};
  return r.pick(modes);
}

// Any bytes but the newline and '/': control characters, NUL, high bytes.
std::string noise(rng &r, std::size_t n) {
  std::string s;
  while (s.size() < n) {
    char c = static_cast<char>(r.below(256));
    if (c != '\n' && c != '/') s += c;
  }
  return s;
}

std::string command(rng &r) {
  std::string w = r.pick(words);
  std::string up;
  for (char c : w.substr(0, 4)) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (up == "STOP" || up == "TRAC") {
    // Slot 1 of the stop list keeps "*", so that the driver keeps stopping
    // and reading lines.
    static const char *const bad_slot[] = {"0", "11", "-1", "65537", "x"};
    std::string n = r.chance(85) ? std::to_string(2 + r.below(9)) : r.pick(bad_slot);
    return w + " " + n + " " + pattern(r);
  }
  if (up == "WATC" || up == "DUMP" || up == "CRCK") return w + " " + number(r) + " " + address(r);
  if (up == "WATM" || up == "STKM") return w + " " + mode(r);
  if (up == "TRCM") return w + " " + mode(r) + " " + file_name(r, true);
  if (up == "SAVE" || up == "LOAD") return w + " " + file_name(r, false);
  if (up == "SSKI") {
    // Small counts only (a large or negative one would skip every later
    // stop), and numbers out of range, which change nothing.
    static const char *const skips[] = {"0", "1", "2", "3", "32768", "-32769", "99999999999"};
    return w + " " + r.pick(skips);
  }
  if (up == "LEVE" || up == "TSKI" || up == "GRAN" || up == "SNAP") return w + " " + number(r);
  return w;
}

std::string random_line(rng &r) {
  int k = r.below(1000);
  static const char *const go[] = {"GO", "go", "Go"};
  if (k < 15) return r.pick(go);
  k /= 10;
  if (k < 60) return command(r);
  if (k < 66) return "";
  if (k < 70) return std::string(static_cast<std::size_t>(1 + r.below(5)), ' ');
  if (k < 76) {  // a reply to a question that may be pending
    static const char *const replies[] = {"y", "n", "o", "a", "Y", "yes", "*"};
    return r.pick(replies);
  }
  if (k < 92) return noise(r, static_cast<std::size_t>(1 + r.below(60)));
  if (k < 98) return command(r) + " " + noise(r, static_cast<std::size_t>(r.below(30)));
  return noise(r, static_cast<std::size_t>(128 + r.below(3000)));  // over-long
}

// A whole session: stop everywhere, then the random lines.
std::string session_input(std::uint64_t seed, int lines) {
  rng r(seed);
  std::string in = "STOP 1 *\n";
  for (int i = 0; i < lines; i++) {
    // Near the end, now and then, the monitor is switched off.
    if (i == lines - 20 && r.chance(50)) in += "QUIT\n";
    in += random_line(r) + "\n";
  }
  return in;
}

TEST(Soak, RandomOperatorLinesNeverKeepTheDriverFromItsResult) {
  const std::string result = "Distance from s to t: 18\n";
  const int lines = 2500;
  for (std::uint64_t seed = 1; seed <= 8; seed++) {
    scratch_dir dir;
    std::string input = session_input(seed, lines);
    run_result r = run_program(TESTDRV_PATH, input, dir.path(), 60);
    ASSERT_GE(r.out.size(), result.size()) << "seed " << seed;
    EXPECT_EQ(r.out.substr(r.out.size() - result.size()), result) << "seed " << seed;
    EXPECT_EQ(r.status, 0) << "seed " << seed;
    // The session really soaked: most lines reached a prompt or a question.
    std::size_t read = count_of(r.out, "\nDBG>> ") + count_of(r.out, "exists! Overwrite ?");
    EXPECT_GE(read, static_cast<std::size_t>(lines / 2)) << "seed " << seed;
    RecordProperty("lines_read_seed_" + std::to_string(seed), static_cast<int>(read));
  }
}

}  // namespace
