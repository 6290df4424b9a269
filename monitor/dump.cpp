// SPDX-License-Identifier: MIT
// dump.cpp -- the hexadecimal memory dump and the CRC-16/XMODEM of a memory
// block, each remembering its last block for a repeat request.
#include "monitor.h"
#include "dump.h"
#include "format.h"
#include "saferead.h"

namespace monitor {

dump_blocks dump_owner::blocks;
static dump_blocks &blocks = dump_owner::blocks;

void dump_start() { blocks = {}; }

// Bytes fetched per read of the block: one read for each such run.
constexpr std::size_t dump_chunk = 256;

// A block that would run past the end of the address space is cut at its
// end; the bytes beyond count as unreadable.
static std::size_t block_span(const unsigned char *start, std::int16_t len) {
  if (len <= 0) return 0;
  std::uintptr_t room = UINTPTR_MAX - reinterpret_cast<std::uintptr_t>(start);
  return room < static_cast<std::uintptr_t>(len) - 1 ? room + 1 : static_cast<std::size_t>(len);
}

// The address off bytes past start, computed without pointer arithmetic so that
// a null start or a block at the top of the address space stays well defined.
static unsigned char *byte_at(const unsigned char *start, std::size_t off) {
  return reinterpret_cast<unsigned char *>(reinterpret_cast<std::uintptr_t>(start) + off);
}

void fmat_hex(unsigned char *start, std::int16_t len) {
  if (!start && len == 0) {
    start = blocks.dump_ptr;
    len = blocks.dumplen;
  }
  unsigned char *const first = start;
  const std::int16_t length = len;
  char chars[20] = "";
  int col = 0;
  const std::size_t span = block_span(start, len);
  std::size_t done = 0;
  bool unreadable = len > 0 && span < static_cast<std::size_t>(len);
  while (done < static_cast<std::size_t>(len > 0 ? len : 0)) {
    unsigned char buf[dump_chunk];
    std::size_t want = span - done < dump_chunk ? span - done : dump_chunk;
    std::size_t got = want ? safe_read(buf, byte_at(start, done), want) : 0;
    for (std::size_t j = 0; j < got; j++, done++) {
      int k = static_cast<int>(done % 16);
      if (k == 0) {
        if (done != 0) std::fprintf(dbg_stream, " %s", chars);
        std::fprintf(dbg_stream, "\n%s", atext(byte_at(start, done)).s);
        col = 0;
      }
      std::fprintf(dbg_stream, "%c%02x", k % 4 == 0 ? '-' : ' ', buf[j]);
      chars[col++] = buf[j] >= 0x20 && buf[j] <= 0x7E ? static_cast<char>(buf[j]) : '.';
      chars[col] = '\0';
    }
    if (got < want || want == 0) {
      unreadable = true;
      break;
    }
  }
  std::fprintf(dbg_stream, " %s", chars);
  if (unreadable) std::fprintf(dbg_stream, "\nCannot read memory at %s", atext(byte_at(start, done)).s);
  blocks.dump_ptr = first;
  blocks.dumplen = length;
}

std::uint16_t crc_update(std::uint16_t crc, unsigned char c) {
  std::uint32_t w = (static_cast<std::uint32_t>(crc) << 8) | c;
  for (int i = 0; i < 8; i++) {
    w <<= 1;
    if (w & 0x01000000u) w ^= 0x01102100u;
  }
  return static_cast<std::uint16_t>(w >> 8);
}

std::uint16_t crc_16(unsigned char *start, std::int16_t len, const unsigned char **unreadable) {
  std::uint16_t crc;
  const unsigned char *bad = nullptr;
  bool whole = crc_block(start, len, &crc, &bad);
  if (unreadable) *unreadable = whole ? nullptr : bad;
  return crc;
}

bool crc_block(unsigned char *start, std::int16_t len, std::uint16_t *result,
               const unsigned char **unreadable) {
  if (!start && len == 0) {
    start = blocks.crc_ptr;
    len = blocks.crclen;
  }
  blocks.crc_ptr = start;
  blocks.crclen = len;
  std::uint16_t crc = 0;
  const std::size_t span = block_span(start, len);
  std::size_t done = 0;
  while (done < span) {
    unsigned char buf[dump_chunk];
    std::size_t want = span - done < dump_chunk ? span - done : dump_chunk;
    std::size_t got = safe_read(buf, byte_at(start, done), want);
    for (std::size_t j = 0; j < got; j++) crc = crc_update(crc, buf[j]);
    done += got;
    if (got < want) break;
  }
  // A block that ends early has an unreadable byte, even when its address is
  // null (CRCK 16 0).
  bool whole = len <= 0 || done == static_cast<std::size_t>(len);
  *unreadable = whole ? nullptr : byte_at(start, done);
  *result = crc_update(crc_update(crc, 0), 0);
  return whole;
}

}  // namespace monitor
