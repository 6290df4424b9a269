// SPDX-License-Identifier: MIT
// dump_test.cpp -- DUMP and CRCK at the prompt: the dump layout, repeat
// requests, the CRC-16/XMODEM values, and memory that cannot be read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inproc.h"
#include "monitor.h"
#include "dump.h"
#include "saferead.h"
#include "text.h"

using namespace monitor;


// The text with every "@n" (n a decimal offset) replaced by the address base + n.
static std::string at(const std::string &text, const void *base) {
  // Ordinary characters are copied; at '@' the digits after it are read as a decimal offset, so
  // "@16-51" becomes the address of base + 16 followed by "-51". An '@' without digits means
  // offset 0. Text that needs a literal '@', or a digit straight after an offset, cannot be
  // written this way.
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] != '@') {
      out += text[i];
      continue;
    }
    std::size_t j = i + 1;
    long off = 0;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
      off = off * 10 + (text[j++] - '0');
    out += addr(static_cast<const unsigned char *>(base) + off);
    // The loop's own i++ then lands on the first character after the digits; with i = j that
    // character would be lost.
    i = j - 1;
  }
  return out;
}

// The length is written in signed decimal and may be negative. The closing newline lets several
// commands be joined into one script.
static std::string cmd(const char *word, long len, const void *start) {
  return std::string(word) + " " + std::to_string(len) + " " + addr(start) + "\n";
}

// CRC-16/XMODEM in its usual register form (not the augmented form the
// monitor uses): polynomial 0x1021, initial value 0, no reflection.
static std::uint16_t crc_ref(const unsigned char *p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; i++) {
    // Each byte enters at the high end of the register. For the single byte 01 the register starts
    // at 0x0100, seven shifts bring it to 0x8000, and the eighth pushes the bit out and leaves
    // 0x1021, the value that the CRC tests expect for that byte.
    crc ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; b++)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The CRC has four lower-case hex digits with leading zeros, so a sum of 0 reads "0000". The
// length is printed signed because a negative one is echoed too.
static std::string crc_line(const void *start, int len, unsigned crc) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "\nStart Address: %s, Length: %d, CRC: %04x", addr(start).c_str(),
                len, crc);
  return buf;
}

static std::string cannot_read(const void *p) { return "\nCannot read memory at " + addr(p); }

// ===== Dump layout =====

alignas(16) static unsigned char letters[48] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu";

// The two full lines for bytes 0 to 15 and 16 to 31 of `letters`, without the address that goes in
// front: four groups of four bytes, each group led by '-', then the same bytes as characters.
static const char full0[] = "-41 42 43 44-45 46 47 48-49 4a 4b 4c-4d 4e 4f 50 ABCDEFGHIJKLMNOP";
static const char full16[] = "-51 52 53 54-55 56 57 58-59 5a 61 62-63 64 65 66 QRSTUVWXYZabcdef";

struct layout_case {
  const char *name;
  int offset;  // start of the block within `letters`
  int len;
  std::string expected;  // with @n for the address letters + n
};

// Lines are counted from the start of the block, not from multiples of 16 in memory: 17 bytes from
// offset 5 give a line at 5 and a second one at 21. Even a dump of no bytes writes a single space.
TEST(DumpLayout, LinesOfSixteenWithTheirOwnAddresses) {
  const layout_case cases[] = {
      {"no byte", 0, 0, " "},
      {"one byte", 0, 1, "\n@0-41 A"},
      {"sixteen bytes: one full line", 0, 16, std::string("\n@0") + full0},
      {"seventeen bytes: one group more", 0, 17, std::string("\n@0") + full0 + "\n@16-51 Q"},
      {"A to T", 0, 20, std::string("\n@0") + full0 + "\n@16-51 52 53 54 QRST"},
      {"forty bytes: third line of 8", 0, 40,
       std::string("\n@0") + full0 + "\n@16" + full16 + "\n@32-67 68 69 6a-6b 6c 6d 6e ghijklmn"},
      {"unaligned start", 5, 17,
       "\n@5-46 47 48 49-4a 4b 4c 4d-4e 4f 50 51-52 53 54 55 FGHIJKLMNOPQRSTU\n@21-56 V"},
  };
  for (const layout_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = monitor_session(cmd("DUMP", c.len, letters + c.offset) + "GO\n");
    EXPECT_EQ(out, prompt + at(c.expected, letters) + prompt);
  }
}

TEST(DumpLayout, CharacterColumnShowsOnlyPrintableBytes) {
  // The values sit on both sides of the printable range: 0x20 and 0x7E appear as themselves, while
  // 0x1F and 0x7F, just outside it, become dots, as do the newline, the zero byte and the bytes
  // from 0x80 up.
  alignas(16) unsigned char bytes[] = {0x1F, 0x20, 0x7E, 0x7F, 0x0A, 0x00, 0x80, 0xFF, 0x41};
  std::string out = monitor_session(cmd("DUMP", sizeof bytes, bytes) + "GO\n");
  EXPECT_EQ(out, prompt + at("\n@0-1f 20 7e 7f-0a 00 80 ff-41 . ~.....A", bytes) + prompt);
}

TEST(DumpLayout, LongBlockReadInPiecesDumpsEveryByte) {
  std::vector<unsigned char> big(1200);
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<unsigned char>(i * 7 + 1);
  // The odd start keeps the block off any 16-byte boundary, and 3 + 1100 stays inside the 1200
  // bytes.
  const unsigned char *start = big.data() + 3;
  // The count runs on from earlier reads, so only the difference between the two calls belongs to
  // this session.
  long before = safe_read_syscalls();
  std::string out = monitor_session(cmd("DUMP", 1100, start) + "GO\n");
  long reads = safe_read_syscalls() - before;
  EXPECT_EQ(out, prompt + dump_text(start, 1100) + prompt);
  // A few reads for the whole block, not one per byte or per line (69 lines).
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 20);
}

// ===== Remembered blocks and repeat requests =====

TEST(DumpRepeat, RepeatShowsTheRememberedBlockAgain) {
  // The first bare DUMP must find no block remembered, so the session has to begin without one
  // left over from another test.
  const std::string a_to_t = at(std::string("\n@0") + full0 + "\n@16-51 52 53 54 QRST", letters);
  std::string out = monitor_session(
      "DUMP\n" + cmd("DUMP", 20, letters) + "DUMP\n" + cmd("DUMP", 0, letters + 4) + "DUMP\n" +
      cmd("DUMP", 20, letters) + cmd("DUMP", -5, letters) + "DUMP\nGO\n");
  EXPECT_EQ(out, prompt + " " +         // nothing remembered yet
                     prompt + a_to_t +  // DUMP 20
                     prompt + a_to_t +  // the same 20 bytes from the same start
                     prompt + " " +     // a length of 0
                     prompt + " " +     // ... is what is remembered
                     prompt + a_to_t +  //
                     prompt + " " +     // a negative length
                     prompt + " " +     // ... is remembered too
                     prompt);
  // The zero-length request started at letters + 4, so this pair shows that the last request with
  // arguments replaced both the start and the length, and that the bare DUMP after it changed
  // neither.
  EXPECT_EQ(dbg_dump_ptr, letters);
  EXPECT_EQ(dbg_dumplen, -5);
}

// CRCK of a null start with a length is the block at address 0, which cannot
// be read: it answers as DUMP does, with the address, and so does its repeat.
TEST(DumpRepeat, NullStartWithLengthIsTheBlockAtZeroNotARepeat) {
  // Each command first gets a readable block to remember. Were a start of 0 taken as a request to
  // repeat, bytes or a CRC of `letters` would appear in place of the message. DUMP writes its
  // space before the message; CRCK writes none.
  const std::string a_to_t = at(std::string("\n@0") + full0 + "\n@16-51 52 53 54 QRST", letters);
  std::string out = monitor_session(cmd("DUMP", 20, letters) + "DUMP 16 0\nDUMP\n" +
                                    cmd("CRCK", 9, letters) + "CRCK 16 0\nCRCK\nGO\n");
  EXPECT_EQ(out, prompt + a_to_t + prompt + " " + cannot_read(nullptr) + prompt + " " +
                     cannot_read(nullptr) + prompt + crc_line(letters, 9, crc_ref(letters, 9)) +
                     prompt + cannot_read(nullptr) + prompt + cannot_read(nullptr) + prompt);
  // A null start is remembered like any other, so a null pointer alone does not mean that nothing
  // is remembered; the length has to be looked at as well.
  EXPECT_EQ(dbg_crc_ptr, nullptr);
  EXPECT_EQ(dbg_crclen, 16);
}

// The two commands are interleaved with different blocks. With one shared memory the bare DUMP
// would show the nine digits instead of the twenty letters.
TEST(DumpRepeat, DumpAndCrcRememberTheirBlocksSeparately) {
  static const unsigned char digits[] = "123456789";
  const std::string a_to_t = at(std::string("\n@0") + full0 + "\n@16-51 52 53 54 QRST", letters);
  std::string out =
      monitor_session(cmd("DUMP", 20, letters) + cmd("CRCK", 9, digits) + "DUMP\nCRCK\nGO\n");
  const std::string crc = crc_line(digits, 9, 0x31c3);
  EXPECT_EQ(out, prompt + a_to_t + prompt + crc + prompt + a_to_t + prompt + crc + prompt);
}

// ===== CRC =====

TEST(Crc, CheckValues) {
  static const unsigned char digits[] = "123456789";
  static const unsigned char one[] = {0x01};
  static const unsigned char zeros[300] = {};
  struct crc_case {
    const char *name;
    const unsigned char *start;
    std::int16_t len;
    std::uint16_t crc;
  } cases[] = {
      {"digits 1 to 9", digits, 9, 0x31C3},
      {"the byte 01", one, 1, 0x1021},
      {"one zero", zeros, 1, 0},
      {"two zeros", zeros, 2, 0},
      {"300 zeros", zeros, 300, 0},
      {"empty block", digits, 0, 0},
      {"negative length", digits, -4, 0},
  };
  for (const crc_case &c : cases) {
    SCOPED_TRACE(c.name);
    // crc_16 is called directly here, without a prompt, and must itself record the start and
    // length, even for the empty and the negative length, whose sum is 0.
    EXPECT_EQ(crc_16(const_cast<unsigned char *>(c.start), c.len), c.crc);
    EXPECT_EQ(dbg_crc_ptr, c.start);
    EXPECT_EQ(dbg_crclen, c.len);
  }
}

TEST(Crc, AgreesWithTheRegisterFormOverBlocksOfManyLengths) {
  std::vector<unsigned char> data(1101);
  // A fixed seed gives the same bytes in every run. Bits 16 to 23 are taken because the low bits
  // of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (unsigned char &b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  // The lengths lie around 16 and 256, with longer blocks after them. The data starts at offset 1,
  // so the longest block, 1100, ends exactly at the end of the 1101 bytes.
  for (int len : {1, 2, 3, 15, 16, 17, 255, 256, 257, 600, 1100}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(crc_16(data.data() + 1, static_cast<std::int16_t>(len)),
              crc_ref(data.data() + 1, static_cast<std::size_t>(len)));
  }
}

TEST(Crc, CrckLinesAndRepeats) {
  static const unsigned char digits[] = "123456789";
  static const unsigned char one[] = {0x01};
  static const unsigned char zeros[16] = {};
  // The zero-length request replaces the block of 16 zeros, so the bare CRCK after it prints
  // nothing instead of repeating that line. Length 0 prints no line, whereas length -3 prints one
  // with CRC 0000.
  std::string out = monitor_session(
      "CRCK\n" + cmd("CRCK", 9, digits) + "CRCK\n" + cmd("CRCK", 1, one) + cmd("CRCK", 16, zeros) +
      cmd("CRCK", 0, digits) + "CRCK\n" + cmd("CRCK", -3, digits) + "GO\n");
  EXPECT_EQ(out, prompt +                                    // nothing remembered: no line
                     prompt + crc_line(digits, 9, 0x31c3) +  //
                     prompt + crc_line(digits, 9, 0x31c3) +  // the repeat
                     prompt + crc_line(one, 1, 0x1021) +     //
                     prompt + crc_line(zeros, 16, 0) +       //
                     prompt +                                // length 0: no line
                     prompt +                                // ... nor for its repeat
                     prompt + crc_line(digits, -3, 0) +      // a negative length sums nothing
                     prompt);
}

static unsigned char changing[] = "123456789";

// The commands up to the first GO are read in dbg_init, while the array still holds its first
// text. The byte must change before the checkpoint, where the stop lets CRCK look again, and it is
// put back afterwards.
TEST_FRAME static void change_between_stops(void *) {
  dbg_init();
  changing[4] = 'X';
  dbg("chg", 99, "not traced");
  changing[4] = '5';
}

TEST(Crc, RepeatSeesAChangedByte) {
  std::string out = run_scripted(cmd("CRCK", 9, changing) + "CRCK\nSTOP 1 chg\nGO\nCRCK\nGO\n",
                                 change_between_stops, nullptr);
  // A separate copy is needed because `changing` is restored by the time the expected sum is
  // computed.
  static const unsigned char changed[] = "1234X6789";
  std::uint16_t after = crc_ref(changed, 9);
  // If both sums were equal, the transcript could not tell a fresh computation from a repeated old
  // result.
  ASSERT_NE(after, 0x31c3);
  EXPECT_EQ(out, prompt + crc_line(changing, 9, 0x31c3) + prompt + crc_line(changing, 9, 0x31c3) +
                     prompt + "\nSTOPS AT:\n 1 chg" + prompt + "\nSTOPPED AT chg" + prompt +
                     crc_line(changing, 9, after) + prompt);
}

// ===== Memory that cannot be read =====

// Four pages: readable, no access, readable, unmapped.  The readable pages
// hold a known pattern.
class Unreadable : public ::testing::Test {
 protected:
  void SetUp() override {
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    base = static_cast<unsigned char *>(m);
    // The pattern has to be written before the protection changes, since a write to the no-access
    // page would fault.
    for (std::size_t i = 0; i < 4 * page; i++) base[i] = static_cast<unsigned char>('A' + i % 26);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    ASSERT_EQ(munmap(base + 3 * page, page), 0);
  }
  void TearDown() override {
    // Only three pages are left to release, because SetUp has already unmapped the fourth and its
    // address range may be in use again. The base stays null if the mapping failed.
    if (base) munmap(base, 3 * page);
  }
  std::size_t page = 0;
  unsigned char *base = nullptr;
};

TEST_F(Unreadable, DumpCrckAndWatchAnswerWithTheAddress) {
  // Pages 1 and 3 each follow a readable page, so the 40 bytes before `bad` can be read and a
  // block that crosses the boundary fails exactly at `bad`.
  for (int which : {1, 3}) {
    SCOPED_TRACE(which == 1 ? "no-access page" : "unmapped page");
    unsigned char *bad = base + which * page;
    const unsigned char *before = bad - 40;
    std::string out =
        monitor_session(cmd("DUMP", 16, bad) + cmd("CRCK", 16, bad) + cmd("WATCH", 1, bad) +
                        cmd("WATCH", 2, bad - 2) + "WATCH 3\n" + cmd("DUMP", 64, before) +
                        "DUMP\n" + cmd("CRCK", 64, before) + "CRCK\n" + cmd("DUMP", 40, before) +
                        cmd("CRCK", 40, before) + cmd("DUMP", 3000, bad - 1000) + "GO\n");
    const std::string zero = addr(nullptr);
    // A 64-byte DUMP shows the 40 readable bytes as two full lines and one of eight, then names
    // the first address it could not read. CRCK over the same block gives no partial sum, and
    // WATCH names the start it was given, bad - 2. The zeros listed by WATCH 3 show that the
    // refused watches were not set.
    const std::string partial = dump_text(before, 40) + cannot_read(bad);
    EXPECT_EQ(out,
              prompt + " " + cannot_read(bad) +    // DUMP: no line, the message
                  prompt + cannot_read(bad) +      // CRCK: the message, no CRC line
                  prompt + cannot_read(bad) +      // WATCH: the message, no listing
                  prompt + cannot_read(bad - 2) +  // two of the four bytes readable
                  prompt + "\nNOW WATCHING: 1=" + zero + " 2=" + zero + " 3=" + zero + prompt +
                  partial +                         // the readable lines, then the message
                  prompt + partial +                // the block was recorded
                  prompt + cannot_read(bad) +       //
                  prompt + cannot_read(bad) +       //
                  prompt + dump_text(before, 40) +  // ends right at the boundary
                  prompt + crc_line(before, 40, crc_ref(before, 40)) + prompt +
                  dump_text(bad - 1000, 1000) + cannot_read(bad) +  // several pieces
                  prompt);
  }
}

TEST(UnreadableTop, BlocksRunningPastTheEndOfTheAddressSpace) {
  // From here 16 bytes remain before the address space ends, so a block of 32 would wrap round to
  // address 0. From `last2` two bytes remain, fewer than the four that a watch reads. In every
  // case the message names the start of the block.
  const void *last16 = reinterpret_cast<const void *>(~std::uintptr_t{15});
  const void *last = reinterpret_cast<const void *>(~std::uintptr_t{0});
  const void *last2 = reinterpret_cast<const void *>(~std::uintptr_t{1});
  std::string out = monitor_session(cmd("DUMP", 32, last16) + cmd("DUMP", 32767, last) +
                                    cmd("CRCK", 32, last16) + cmd("WATCH", 1, last2) + "GO\n");
  EXPECT_EQ(out, prompt + " " + cannot_read(last16) + prompt + " " + cannot_read(last) + prompt +
                     cannot_read(last16) + prompt + cannot_read(last2) + prompt);
}
