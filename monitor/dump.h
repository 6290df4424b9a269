// SPDX-License-Identifier: MIT
// dump.h -- the hexadecimal dump and the CRC, each with its last block.
#ifndef MONITOR_DUMP_H
#define MONITOR_DUMP_H

#include "monitor.h"

namespace monitor {

// The last block of each, which a repeat request (DUMP, CRCK without
// arguments) takes again: written by dump.cpp alone, read by the others
// through the names below, which do not let them write.
struct dump_blocks {
  unsigned char *crc_ptr;
  std::int16_t crclen;
  unsigned char *dump_ptr;
  std::int16_t dumplen;
};
namespace dump_owner {
extern dump_blocks blocks;  // defined and written in dump.cpp alone
}
inline constexpr unsigned char *const &dbg_crc_ptr = dump_owner::blocks.crc_ptr;  // CRC's start
inline constexpr const std::int16_t &dbg_crclen = dump_owner::blocks.crclen;      // its length
inline constexpr unsigned char *const &dbg_dump_ptr = dump_owner::blocks.dump_ptr;  // dump's start
inline constexpr const std::int16_t &dbg_dumplen = dump_owner::blocks.dumplen;      // its length
// dbg_init: no last block of either.
void dump_start();

void fmat_hex(unsigned char *start, std::int16_t len);
std::uint16_t crc_16(unsigned char *start, std::int16_t len,
                     const unsigned char **unreadable = nullptr);
// The same, telling whether every byte could be read; when not, *unreadable
// is the first byte that could not (which may be the null address).
bool crc_block(unsigned char *start, std::int16_t len, std::uint16_t *crc,
               const unsigned char **unreadable);
std::uint16_t crc_update(std::uint16_t crc, unsigned char c);

}  // namespace monitor

#endif  // MONITOR_DUMP_H
