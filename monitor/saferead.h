// SPDX-License-Identifier: MIT
// saferead.h -- reads of memory that may not be readable, without faulting.
#ifndef MONITOR_SAFEREAD_H
#define MONITOR_SAFEREAD_H

#include <cstddef>
#include <cstdint>

namespace monitor {

// Reads n bytes at src into dst without faulting; returns the count read,
// which stops at the first unreadable byte.
std::size_t safe_read(void *dst, const void *src, std::size_t n);

// Copies the text at src (up to its NUL, cut to size - 1 bytes) into dst
// without faulting; false, with dst empty, when a byte before its NUL (or
// before the cut) cannot be read.
bool safe_read_text(char *dst, const void *src, std::size_t size);

// Reads up to three 32-bit values in one go; ok[i] tells which were readable.
void safe_read_words(void *const addr[3], std::int32_t val[3], bool ok[3]);

// System calls that the safe reads have made so far.
long safe_read_syscalls();

// For tests: read through the pipe, as where process_vm_readv is forbidden.
void safe_read_force_pipe(bool on);

}  // namespace monitor

#endif  // MONITOR_SAFEREAD_H
