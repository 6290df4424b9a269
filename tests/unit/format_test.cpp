// SPDX-License-Identifier: MIT
// format_test.cpp -- printf with the monitor's %p against the C library's own
// printf: random formats, the same text, the same counts, the same %n values;
// and the records of random formats as the console wrote them against what
// the flight recorder lists, formatted at once or kept unformatted (mode R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "inproc.h"
#include "format.h"

namespace {

int ours_buf(char *buf, std::size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = format_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

int ours_stream(FILE *f, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = format_vfprintf(f, format, ap);
  va_end(ap);
  return n;
}

int libc_buf(char *buf, std::size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

// A random format whose conversions take, in order, the arguments that
// `types` names: I int, L long-sized integer, D double, E long double,
// S string, W wide string, P pointer, N count pointer.  Between them
// literal text, %% and %m.  With pointers, P is a %p conversion (flags,
// width, precision and length modifier at random) in `ours`, and in `libc`
// the %s that writes the address text with the same flags and width; without,
// P is a %s of a string in both.
struct format_pair {
  std::string ours, libc;
};

class format_maker {
 public:
  explicit format_maker(unsigned seed) : rng_(seed) {}

  // error_text: %m among the literal text.
  format_pair make(const char *types, bool pointers, bool error_text = true) {
    error_text_ = error_text;
    format_pair f;
    for (const char *t = types; *t; t++) {
      filler(&f);
      conversion(*t, pointers, &f);
    }
    filler(&f);
    return f;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string flags(const char *from) {
    std::string s;
    if (bare_) return s;
    for (const char *c = from; *c; c++)
      if (chance(20)) s += *c;
    return s;
  }
  std::string width() { return !bare_ && chance(40) ? std::to_string(pick(25)) : ""; }
  std::string precision() { return !bare_ && chance(40) ? "." + std::to_string(pick(20)) : ""; }
  static std::string one_of(std::initializer_list<const char *> list, int i) {
    return *(list.begin() + i);
  }

  void both(format_pair *f, const std::string &s) {
    f->ours += s;
    f->libc += s;
  }

  void filler(format_pair *f) {
    static const char *const texts[] = {"", "a", " x=", "pp", "%%", "\t", "[%m]", "-"};
    int n = pick(3);
    for (int i = 0; i < n; i++) {
      if (!error_text_)
        both(f, texts[pick(6)]);
      else if (chance(15))
        both(f, "%" + flags("-") + width() + precision() + "m");
      else
        both(f, texts[pick(8)]);
    }
  }

  void conversion(char type, bool pointers, format_pair *f) {
    bare_ = chance(bare_percent_);
    switch (type) {
      case 'I':
        if (chance(15)) return both(f, "%" + flags("-") + width() + "c");
        return both(f, "%" + flags("-+ #0") + width() + precision() +
                           one_of({"", "hh", "h"}, pick(3)) + "diouxX"[pick(6)]);
      case 'L':
        return both(f, "%" + flags("-+ #0") + width() + precision() +
                           one_of({"l", "ll", "j", "z", "t", "q"}, pick(6)) + "diouxX"[pick(6)]);
      case 'D':
        return both(f, "%" + flags("-+ #0") + width() + precision() + "fFeEgGaA"[pick(8)]);
      case 'E':
        return both(f, "%" + flags("-+ #0") + width() + precision() + "L" + "fFeEgGaA"[pick(8)]);
      case 'S': return both(f, "%" + flags("-") + width() + precision() + "s");
      case 'W': return both(f, "%" + flags("-") + width() + precision() + "ls");
      case 'N':
        return both(f, "%" + one_of({"", "hh", "h", "l", "ll", "j", "z", "t"}, pick(8)) + "n");
      case 'P': {
        if (!pointers) return both(f, "%" + flags("-") + width() + precision() + "s");
        std::string fl = flags("-+ #0"), w = width();
        f->ours += "%" + fl + w + precision() +
                   one_of({"", "", "l", "ll", "h", "hh", "j", "z", "t", "L"}, pick(10)) + "p";
        f->libc += "%" + fl + w + "s";
        return;
      }
    }
  }

  std::mt19937 rng_;
  bool error_text_ = true;
  bool bare_ = false;  // the conversion being made has no flag, width or precision

 public:
  int bare_percent_ = 0;  // conversions made with no flag, width or precision
};

struct args {
  int i1, i2;
  long l1;
  double d1;
  long double e1;
  const char *s1;
  const wchar_t *w1;
  void *p1, *p2;
};

args random_args(std::mt19937 &rng) {
  static const char *const strings[] = {"", "hello world", "x", "a longer string of text"};
  static const wchar_t *const wide[] = {L"", L"wide", L"wide text here"};
  static const double doubles[] = {0.0, -1.5, 3.14159265358979, 1e300, -2.5e-300, 123456789.0};
  args a;
  a.i1 = static_cast<int>(rng());
  a.i2 = static_cast<int>(rng() % 200) - 100;
  a.l1 = static_cast<long>((static_cast<unsigned long>(rng()) << 32) | rng());
  a.d1 = doubles[rng() % 6] * (rng() % 3 == 0 ? 1.0 : static_cast<double>(rng() % 1000) / 7.0);
  a.e1 = static_cast<long double>(doubles[rng() % 6]) / 3.0L;
  a.s1 = strings[rng() % 4];
  a.w1 = wide[rng() % 3];
  a.p1 = rng() % 4 == 0 ? nullptr
                        : reinterpret_cast<void *>((static_cast<std::uintptr_t>(rng()) << 16) | rng());
  a.p2 = reinterpret_cast<void *>(static_cast<std::uintptr_t>(rng()));
  return a;
}

// The count buffers that %n conversions write into: the same for both sides
// when each side's %n wrote the same value.
struct counts {
  alignas(16) unsigned char n1[16] = {}, n2[16] = {};
};

const int errnos[] = {0, ENOENT, EINTR, EACCES, EFAULT, 4242};

// Two signatures of arguments, so that each type of conversion meets the
// others in more than one order.
const char *const sig_a = "ILDSPNEWI";
const char *const sig_b = "PDNSLIPEI";
// Two without counts and wide strings, which the ring keeps unformatted.
const char *const sig_c = "ILDSPEI";
const char *const sig_d = "PDSLIPEIS";
// Two of integers, strings and pointers alone.
const char *const sig_e = "ILSPISL";
const char *const sig_f = "PSILP";

int call_ours(const char *sig, char *buf, std::size_t size, FILE *f, const std::string &fmt,
              const args &a, counts *c) {
  const char *t = fmt.c_str();
  if (sig == sig_a)
    return f ? ours_stream(f, t, a.i1, a.l1, a.d1, a.s1, a.p1, c->n1, a.e1, a.w1, a.i2)
             : ours_buf(buf, size, t, a.i1, a.l1, a.d1, a.s1, a.p1, c->n1, a.e1, a.w1, a.i2);
  if (sig == sig_e)
    return f ? ours_stream(f, t, a.i1, a.l1, a.s1, a.p1, a.i2, a.s1, a.l1)
             : ours_buf(buf, size, t, a.i1, a.l1, a.s1, a.p1, a.i2, a.s1, a.l1);
  if (sig == sig_f)
    return f ? ours_stream(f, t, a.p1, a.s1, a.i1, a.l1, a.p2)
             : ours_buf(buf, size, t, a.p1, a.s1, a.i1, a.l1, a.p2);
  return f ? ours_stream(f, t, a.p1, a.d1, c->n1, a.s1, a.l1, a.i1, a.p2, a.e1, a.i2)
           : ours_buf(buf, size, t, a.p1, a.d1, c->n1, a.s1, a.l1, a.i1, a.p2, a.e1, a.i2);
}

// The C library's text: a P argument is the address text for %s when the
// format had %p, else the string argument's own text.
int call_libc(const char *sig, char *buf, std::size_t size, const std::string &fmt, const args &a,
              bool pointers, counts *c) {
  const char *t = fmt.c_str();
  std::string t1 = atext(a.p1).s, t2 = atext(a.p2).s;
  const void *q1 = pointers ? static_cast<const void *>(t1.c_str()) : a.s1;
  const void *q2 = pointers ? static_cast<const void *>(t2.c_str()) : a.s1;
  if (sig == sig_a)
    return libc_buf(buf, size, t, a.i1, a.l1, a.d1, a.s1, q1, c->n1, a.e1, a.w1, a.i2);
  if (sig == sig_e) return libc_buf(buf, size, t, a.i1, a.l1, a.s1, q1, a.i2, a.s1, a.l1);
  if (sig == sig_f) return libc_buf(buf, size, t, q1, a.s1, a.i1, a.l1, q2);
  return libc_buf(buf, size, t, q1, a.d1, c->n1, a.s1, a.l1, a.i1, q2, a.e1, a.i2);
}

// bare_percent: conversions with no flag, width or precision ("%d", "%s"),
// which the monitor writes without the C library.
void compare_random_formats(bool pointers, int bare_percent) {
  std::mt19937 rng(pointers ? 20250 + bare_percent : 777 + bare_percent);
  format_maker maker(pointers ? 31 : 17);
  maker.bare_percent_ = bare_percent;
  const int rounds = 4000;
  for (int round = 0; round < rounds; round++) {
    const char *sig = round % 2 ? sig_b : sig_a;
    // Some rounds of conversions the monitor writes alone: no %n, %m or wide string.
    bool alone = bare_percent > 0 && round % 3 == 0;
    if (alone) sig = round % 2 ? sig_e : sig_f;
    format_pair fp = maker.make(sig, pointers, !alone);
    args a = random_args(rng);
    // When P is a string in both, the argument must be one.
    if (!pointers) a.p1 = a.p2 = const_cast<char *>(a.s1);
    int err = errnos[rng() % 6];
    SCOPED_TRACE("format \"" + fp.ours + "\" against \"" + fp.libc + "\", errno " +
                 std::to_string(err));

    char want[1024], got[1024];
    counts cw, cg;
    errno = err;
    int n_want = call_libc(sig, want, sizeof want, fp.libc, a, pointers, &cw);
    ASSERT_GE(n_want, 0);
    ASSERT_LT(n_want, static_cast<int>(sizeof want));

    // Into buffers of every size that cuts the text somewhere, and one that
    // holds it whole.
    std::size_t sizes[] = {0, 1, static_cast<std::size_t>(rng() % (n_want + 2)),
                           static_cast<std::size_t>(n_want), sizeof got};
    for (std::size_t size : sizes) {
      std::memset(got, 'Z', sizeof got);
      std::memset(want, 'Z', sizeof want);
      cg = counts{};
      cw = counts{};
      errno = err;
      call_libc(sig, size ? want : nullptr, size, fp.libc, a, pointers, &cw);
      errno = err;
      int n_got = call_ours(sig, size ? got : nullptr, size, nullptr, fp.ours, a, &cg);
      ASSERT_EQ(n_got, n_want) << "size " << size;
      ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
          << "size " << size << ": got \"" << std::string(got, size ? std::strlen(got) : 0)
          << "\", want \"" << std::string(want, size ? std::strlen(want) : 0) << "\"";
      ASSERT_EQ(std::memcmp(&cg, &cw, sizeof cg), 0) << "a %n stored another count";
    }

    // Into a stream.
    char *text = nullptr;
    std::size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    cg = counts{};
    errno = err;
    int n_stream = call_ours(sig, nullptr, 0, f, fp.ours, a, &cg);
    std::fclose(f);
    std::string streamed(text, len);
    std::free(text);
    cw = counts{};
    errno = err;
    call_libc(sig, want, sizeof want, fp.libc, a, pointers, &cw);
    ASSERT_EQ(n_stream, n_want);
    ASSERT_EQ(streamed, std::string(want, static_cast<std::size_t>(n_want)));
    ASSERT_EQ(std::memcmp(&cg, &cw, sizeof cg), 0) << "a %n stored another count (stream)";
  }
}

// A record's pieces are copied in moves of fixed size whose ends overlap:
// every length from 0 past the largest of them, at every alignment of
// either end, copies exactly its bytes and writes nothing around them.
TEST(Format, CopyTextCopiesExactlyItsBytes) {
  char from[200], to[200];
  for (std::size_t i = 0; i < sizeof from; i++) from[i] = static_cast<char>('A' + i % 53);
  for (std::size_t n = 0; n <= 130; n++) {
    for (std::size_t src = 0; src < 8; src++) {
      for (std::size_t dst = 0; dst < 8; dst++) {
        std::memset(to, '#', sizeof to);
        monitor::copy_text(to + dst, from + src, n);
        ASSERT_EQ(std::string(to + dst, n), std::string(from + src, n)) << n << " " << src << " " << dst;
        for (std::size_t k = 0; k < sizeof to; k++) {
          if (k < dst || k >= dst + n) {
            ASSERT_EQ(to[k], '#') << "byte " << k << " of length " << n;
          }
        }
      }
    }
  }
}

TEST(Format, RandomFormatsWithoutPointersAsTheCLibraryWritesThem) {
  compare_random_formats(false, 0);
  compare_random_formats(false, 80);
}

TEST(Format, RandomFormatsWithPointersAsTheCLibraryWritesTheAddressText) {
  compare_random_formats(true, 0);
  compare_random_formats(true, 80);
}

// The faults the random formats found first, each on its own.
TEST(Format, ErrorTextAndCountsNextToAPointer) {
  const void *p = reinterpret_cast<const void *>(std::uintptr_t{0xABC});
  const std::string a = atext(p).s;
  struct {
    const char *format;
    std::string want;
  } cases[] = {
      {"%m %p", std::string(std::strerror(ENOENT)) + " " + a},
      {"%p [%m] end", a + " [" + std::strerror(ENOENT) + "] end"},
      {"%lp", a},
      {"%zp|%llp", a + "|" + a},
      {"%20p|%-20lp|", std::string(20 - a.size(), ' ') + a + "|" + a +
                           std::string(20 - a.size(), ' ') + "|"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    char buf[256];
    errno = ENOENT;
    int n = ours_buf(buf, sizeof buf, c.format, p, p);
    EXPECT_EQ(std::string(buf), c.want);
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
  }
  int count = -1;
  char buf[256];
  errno = ENOENT;
  ours_buf(buf, sizeof buf, "%m%p%n", p, &count);
  EXPECT_EQ(count, static_cast<int>(std::strlen(std::strerror(ENOENT)) + a.size()));
}

// ===== The console against the flight recorder =====

// Each record alone in the ring (RING 1), listed at the stop that follows
// it: what the console wrote for it, and what the ring lists for it.
struct record_texts {
  std::vector<std::string> console, ring;
};

struct record_round {
  const char *sig;
  std::string format;
  args a;
  int err;
  std::string text;  // the monitor's printf of the same format and arguments
};

std::vector<record_round> *rounds_now;  // what the host below runs

void write_records() {
  dbg_init();
  for (record_round &r : *rounds_now) {
    counts c;
    const char *t = r.format.c_str();
    const args &a = r.a;
    // The same call to the monitor's printf (tested against the C
    // library's above) and to the checkpoint.
    char text[4096];
    int n;
    errno = r.err;
    if (r.sig == sig_a)
      n = ours_buf(text, sizeof text, t, a.i1, a.l1, a.d1, a.s1, a.p1, c.n1, a.e1, a.w1, a.i2);
    else if (r.sig == sig_b)
      n = ours_buf(text, sizeof text, t, a.p1, a.d1, c.n1, a.s1, a.l1, a.i1, a.p2, a.e1, a.i2);
    else if (r.sig == sig_c)
      n = ours_buf(text, sizeof text, t, a.i1, a.l1, a.d1, a.s1, a.p1, a.e1, a.i2);
    else
      n = ours_buf(text, sizeof text, t, a.p1, a.d1, a.s1, a.l1, a.i1, a.p2, a.e1, a.i2, a.s1);
    // (A %c of 0 puts a NUL in the text.)
    r.text.assign(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    errno = r.err;
    if (r.sig == sig_a)
      dbg("r", 1, t, a.i1, a.l1, a.d1, a.s1, a.p1, c.n1, a.e1, a.w1, a.i2);
    else if (r.sig == sig_b)
      dbg("r", 1, t, a.p1, a.d1, c.n1, a.s1, a.l1, a.i1, a.p2, a.e1, a.i2);
    else if (r.sig == sig_c)
      dbg("r", 1, t, a.i1, a.l1, a.d1, a.s1, a.p1, a.e1, a.i2);
    else
      dbg("r", 1, t, a.p1, a.d1, a.s1, a.l1, a.i1, a.p2, a.e1, a.i2, a.s1);
    dbg("end", 0, nullptr);
  }
}

// Runs the rounds in trace mode `mode` and takes the output apart: before
// each stop its record (mode C), after it the ring's listing.
record_texts run_rounds(std::vector<record_round> &rounds, const char *mode) {
  std::string input = std::string("LEVEL 1\nRING 1\nTRCMD ") + mode + "\nSTOP 1 end\nGO\n";
  for (std::size_t i = 0; i < rounds.size(); i++) input += "RING\nGO\n";
  rounds_now = &rounds;
  std::string out = with_input(input, write_records);
  const std::string P = "\nDBG>> ", stop = "\nSTOPPED AT end" + P;
  record_texts t;
  const std::string before = P + P + P + P + "\nSTOPS AT:\n 1 end" + P;  // the set-up's
  EXPECT_EQ(out.substr(0, before.size()), before);
  std::size_t at = before.size();
  for (std::size_t i = 0; i < rounds.size(); i++) {
    std::size_t s = out.find(stop, at);
    if (s == std::string::npos) break;
    t.console.push_back(out.substr(at, s - at));
    std::size_t listed = s + stop.size(), end = out.find(P, listed);
    if (end == std::string::npos) break;
    t.ring.push_back(out.substr(listed, end - listed));
    at = end + P.size();
  }
  return t;
}

TEST(Format, RandomRecordsListedByTheRingAsTheConsoleWroteThem) {
  std::mt19937 rng(4711);
  format_maker maker(99);
  std::vector<record_round> rounds;
  const char *const sigs[] = {sig_a, sig_b, sig_c, sig_d};
  for (int i = 0; i < 2000; i++) {
    record_round r;
    r.sig = sigs[i % 4];
    r.format = maker.make(r.sig, true, r.sig == sig_a || r.sig == sig_b).ours + "\n";
    r.a = random_args(rng);
    r.err = errnos[rng() % 6];
    rounds.push_back(r);
  }
  record_texts c = run_rounds(rounds, "C"), ring_only = run_rounds(rounds, "R");
  ASSERT_EQ(c.console.size(), rounds.size());
  ASSERT_EQ(c.ring.size(), rounds.size());
  ASSERT_EQ(ring_only.ring.size(), rounds.size());
  int cut = 0;
  for (std::size_t i = 0; i < rounds.size(); i++) {
    SCOPED_TRACE("format \"" + rounds[i].format + "\"");
    ASSERT_EQ(ring_only.console[i], "") << "mode R wrote on the console";
    // The console's record, whether written from its slot or formatted anew,
    // is the monitor's printf of it.
    EXPECT_EQ(c.console[i], "\nr " + rounds[i].text) << "mode C";
    // The ring keeps a record up to its first 255 characters.
    std::string want = c.console[i].substr(0, 255);
    cut += want.size() < c.console[i].size();
    ASSERT_EQ(want.substr(0, 3), "\nr ");
    EXPECT_EQ(c.ring[i], want) << "mode C";
    EXPECT_EQ(ring_only.ring[i], want) << "mode R";
  }
  EXPECT_GT(cut, 0) << "no record long enough to be cut";
}

}  // namespace
