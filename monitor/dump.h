// SPDX-License-Identifier: MIT
// dump.h -- the hexadecimal dump and the CRC, each with its last block.
#ifndef MONITOR_DUMP_H
#define MONITOR_DUMP_H

#include "monitor.h"

namespace monitor {

extern unsigned char *dbg_crc_ptr;    // start of the last CRC block
extern std::int16_t dbg_crclen;       // its length
extern unsigned char *dbg_dump_ptr;   // start of the last dump block
extern std::int16_t dbg_dumplen;      // its length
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
